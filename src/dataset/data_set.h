// The data set of the BBS: one global record-file object per data file, the
// two start-up counts, the start-up of the data set and the closing of every
// file at program end.
//
// The objects are constructed before the program's own code runs, in the
// order below, and destroyed after the exit handlers in the reverse order;
// every stream is closed exactly once.
#pragma once

#include <cstdint>

#include "dataset/directories.h"
#include "dataset/message_headers.h"
#include "dataset/node_records.h"
#include "dataset/opaque_records.h"
#include "dataset/system_record.h"
#include "dataset/user_index.h"
#include "dataset/user_records.h"
#include "dataset/whos_on.h"

namespace tavrin {

extern SYSDAT1_DAT SysDat1File;
extern SYSDAT2_DAT SysDat2File;
extern NODE_DAT NodeFile;
extern USERS_DAT UsersFile;
extern USERS_IDX UsersIndexFile;
extern USERS_IDX AliasIndexFile;
extern USERS_SPM UsersSpmFile;
extern USERS_SPF UsersSpfFile;
extern MCONF_DAT MconfFile;
extern NETWORK_DAT NetworkFile;
extern MNNNN_HDR MhdrFile;
extern FAREA_DAT FareaFile;
extern DOORS_TMP DoorsTmpFile;
extern WHOSON_DAT WhosOnFile;
extern EVENTS_DAT EventsFile;

// Whole records of MWORK\MCONF.DAT and MWORK\FAREA.DAT at start-up (the low
// 16 bits of the counts). Set only by OpenDataSet.
extern std::int16_t ConferenceCount;
extern std::int16_t FileAreaCount;

// Detects the file-sharing module, checks and reads SYSDAT1.DAT, takes the
// conference and file-area counts, opens the five user files for the rest of
// the run and registers CloseAllStreams as an exit handler. MainDirectory and
// NodeDirectory must be set.
void OpenDataSet();

// OpenDataSet without the exit handler, for a caller that closes every
// stream itself (CloseAllStreams) before it returns.
void StartDataSetFiles();

// Closes every open stream of the program: the record files (which then know
// they are closed) and every other stream opened through SharedOpen.
void CloseAllStreams();

}  // namespace tavrin
