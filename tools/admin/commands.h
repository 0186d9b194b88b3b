// Everything tavrin-admin can do: its commands, each defined in the file
// named beside it and listed once in the table of commands.cpp.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "admin/admin.h"

namespace admin {

// The commands, in name order: RunCommand runs them, --help and the usage
// lines list them.
std::span<const Command> Commands();

int RunCheck(const std::vector<std::string>& words);   // check_commands.cpp
int RunConf(const std::vector<std::string>& words);    // conf_commands.cpp
int RunInit(const std::vector<std::string>& words);    // init_command.cpp
int RunLocks(const std::vector<std::string>& words);   // locks_command.cpp
int RunMsg(const std::vector<std::string>& words);     // ring_commands.cpp
int RunRepair(const std::vector<std::string>& words);  // check_commands.cpp
int RunRing(const std::vector<std::string>& words);    // ring_commands.cpp
int RunShow(const std::vector<std::string>& words);    // show_command.cpp
int RunTop(const std::vector<std::string>& words);     // top_command.cpp
int RunUser(const std::vector<std::string>& words);    // user_commands.cpp

}  // namespace admin
