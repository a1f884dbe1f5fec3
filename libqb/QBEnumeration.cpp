/*
 * Keeps the virtual destructor out of line, giving the class one home.
 */
#include "QBEnumeration.h"

QBEnumeration::~QBEnumeration() = default;
