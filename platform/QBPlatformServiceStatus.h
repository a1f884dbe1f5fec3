// The process-wide service status handle. Null until the service entry has registered its
// control handler, then the handle that registration gave; it is never cleared. Set means
// the process was started through the service entry (by the service host); the logged-on
// user's token is then taken from the login sessions rather than from the caller's
// desktop.
#pragma once

using QBServiceStatusHandle = void*;

// Called once by the service entry; a null handle is ignored and a set handle stays set.
void QBServiceStatusHandleSet(QBServiceStatusHandle handle);

QBServiceStatusHandle QBServiceStatusHandleGet();
