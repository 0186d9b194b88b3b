/*
 * Holds the record-file objects and counts that the rest of the data layer shares. Start-up runs
 * in a fixed order and leaves only the user files open; shutdown closes the record files first,
 * then whatever streams remain.
 */
#include "dataset/data_set.h"

#include "platform/low16.h"

namespace tavrin {

char MainDirectory[kPathSize] = "";
char NodeDirectory[kPathSize] = "";

std::int16_t ConferenceCount = 0;
std::int16_t FileAreaCount = 0;

// In this order of definition; destroyed in the reverse order.
SYSDAT1_DAT SysDat1File;
SYSDAT2_DAT SysDat2File;
NODE_DAT NodeFile;
USERS_DAT UsersFile;
USERS_IDX UsersIndexFile;
USERS_IDX AliasIndexFile;
USERS_SPM UsersSpmFile;
USERS_SPF UsersSpfFile;
MCONF_DAT MconfFile;
NETWORK_DAT NetworkFile;
MNNNN_HDR MhdrFile;
FAREA_DAT FareaFile;
DOORS_TMP DoorsTmpFile;
WHOSON_DAT WhosOnFile;
EVENTS_DAT EventsFile;

void OpenDataSet() {
  StartDataSetFiles();
  platform::RegisterExitHandler(CloseAllStreams);
}

void StartDataSetFiles() {
  // Record locks depend on the sharing module being found, so this precedes every open here.
  DetectShare(MainDirectory);

  SysDat1File.Open();
  SysDat1File.Verify(1);
  SysDat1File.Read(1);
  SysDat1File.Close();

  MconfFile.Open();
  // The low 16 bits are kept as signed: 40000 records would give -25536, and the mail counters
  // would then accept no conference.
  ConferenceCount = platform::Low16(MconfFile.Count());
  MconfFile.Close();

  FareaFile.Open();
  FileAreaCount = platform::Low16(FareaFile.Count());
  FareaFile.Close();

  UsersFile.Open();
  UsersSpmFile.Open();
  UsersSpfFile.Open();
  UsersIndexFile.Open(kUserNameIndex);
  AliasIndexFile.Open(kAliasIndex);
}

void CloseAllStreams() {
  // Some of these, such as SysDat1File, are normally closed already, so Close must accept that.
  SysDat1File.Close();
  SysDat2File.Close();
  NodeFile.Close();
  UsersFile.Close();
  UsersIndexFile.Close();
  AliasIndexFile.Close();
  UsersSpmFile.Close();
  UsersSpfFile.Close();
  MconfFile.Close();
  NetworkFile.Close();
  MhdrFile.Close();
  FareaFile.Close();
  DoorsTmpFile.Close();
  WhosOnFile.Close();
  EventsFile.Close();
  // Streams that belong to other owners (message files, text readers, copies).
  platform::CloseAll();
}

}  // namespace tavrin
