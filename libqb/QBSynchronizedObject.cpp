/*
 * Opens the mutex on construction and closes it on destruction; test() checks the base object
 * before the mutex.
 */
#include "QBSynchronizedObject.h"

#include "QBCheck.h"

QBSynchronizedObject::QBSynchronizedObject() : _mutex(QBMutexOpen()) {}

QBSynchronizedObject::~QBSynchronizedObject() { QBMutexClose(_mutex); }

void QBSynchronizedObject::test() {
    QBObject::test();
    QBINVARIANT_ASSERT(QB, "QBSynchronizedObject", _mutex);
}
