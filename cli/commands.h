// The commands of orvanta-flash as one table: each command's word, the function
// that runs it and the options it takes; the parser, the usage lines and the
// help are made from it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"

namespace cli {

struct Command {
    Subcommand command;
    const char* word;  // "" for writing images, which needs no word
    // The ports of line already chosen; the exit code.
    int (*run)(const CommandLine& line, std::FILE* out, std::FILE* err);
    // The long names of the options it takes, in any order; the help shows them in its own.
    std::vector<std::string> options;
    // What follows the options in its usage line.
    std::vector<std::string> operands;
    // A port is chosen for it when none is given.
    bool speaks_to_modules;
};

// Writing images first: its usage line heads the help.
const std::vector<Command>& commands();
const Command& command_of(Subcommand command);
bool takes_option(const Command& command, const std::string& long_name);

// args without the program name; the runs report to out, the failures go to err.
int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace cli
