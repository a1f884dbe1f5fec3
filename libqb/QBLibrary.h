// The counted start and stop of the runtime library around its process set-up.
#pragma once

// Process set-up: the calling thread's QBThreadInit and the thread table holding the
// calling thread as "(main)". (Windows also started COM, OLE and Winsock here; on Linux
// they need nothing.)
void QBInit();

// The first start runs QBInit; later ones only count.
void QBLibraryStart();
// The stop that balances the first start ends the PAC thread and closes the PAC session,
// then frees the thread table. A stop without a start gets an expected-condition warning and does nothing.
void QBLibraryStop();
