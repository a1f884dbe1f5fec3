// The root of long-lived objects: a virtual invariant test.
#pragma once

class QBObject {
public:
    QBObject() = default;
    QBObject(const QBObject&) = delete;
    QBObject& operator=(const QBObject&) = delete;
    virtual ~QBObject() = default;

    // Tests the object's invariants. Overrides call their base's test first.
    virtual void test() {}
};
