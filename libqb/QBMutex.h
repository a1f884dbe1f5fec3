// The bare recursive mutex of the runtime library, managed by four free functions.
#pragma once

struct QBMutexRecord;
using QBMutex = QBMutexRecord*;

QBMutex QBMutexOpen();
void QBMutexLock(QBMutex mutex);
void QBMutexUnlock(QBMutex mutex);
void QBMutexClose(QBMutex mutex);
