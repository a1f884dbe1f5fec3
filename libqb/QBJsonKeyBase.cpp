/*
 * Enters each key into its lookup map during construction.
 */
#include "QBJsonKeyBase.h"

#include <utility>

QBJsonKeyBase::QBJsonKeyBase(std::string name, LookupMap& map) : m_name(std::move(name)) {
    map.insert_or_assign(m_name, this);
}
