// The library's start and stop, and the process-wide locks the host shares
// with it.
//
// zfInitGraph opens the file stores ("client.dbfs", and "char.dbfs" when it
// exists, both in the working directory and named exactly so) and switches the
// graph lock on; zfShutdownGraph switches it off and closes the stores once
// the reads in flight have ended. The locks are recursive: a thread that holds
// one may take it again, and releases it once per take. They live as long as
// the process; "init" and "shut down" only switch them on and off, and a take
// of a lock that is off returns 0 without entering.
#pragma once
#include "zarns/export.h"

ZARNS_API_BEGIN

// 1 when the stores are open (also when they were open already), 0 when one
// cannot be opened: no store is then open and the graph lock stays off.
int zfInitGraph();
// Switches the graph lock off, stops new store reads, waits up to 5 seconds
// for those in flight and closes the stores. Stores still being read after the
// wait are left open, never closed under a reader.
void zfShutdownGraph();
// From now on the takes below return 0 at once; the next successful
// zfInitGraph ends that.
void zfNotifyGraphShutdown();
int zfIsGraphShutdown();
// 1 while the stores are open and readable.
int zfIsDbfsInit();

// 1 entered; 0 without entering after zfNotifyGraphShutdown or while the lock
// is off. Release only after a take returned 1.
int zfTakeGraphMutex();
void zfReleaseGraphMutex();

void zfInitPhotoDownLoadMutex();
void zfShutDownPhotoDownLoadMutex();
int zfTakePhotoDownLoadMutex();
void zfReleasePhotoDownLoadMutex();

void zfInitPhotoUpLoadMutex();
void zfShutDownPhotoUpLoadMutex();
int zfTakePhotoUpLoadMutex();
void zfReleasePhotoUpLoadMutex();

ZARNS_API_END
