// How owners destroy what they hold by pointer.
#pragma once

#include "QBCheck.h"

// For what an owner must hold: a null pointer is a broken contract and ends the process.
template <typename T>
void QBDeleteOrDie(T*& ptr) {
    QBASSERT(QB, ptr);
    delete ptr;
    ptr = nullptr;
}

// For what an owner may hold: null is left alone.
template <typename T>
void QBDelete(T*& ptr) {
    if (ptr != nullptr) {
        delete ptr;
        ptr = nullptr;
    }
}
