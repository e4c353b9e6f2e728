// The command line: four text options in Go's flag syntax, read by a pure
// function so that every rule, message and the usage text can be checked
// without starting a process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probe/probe.h"

namespace vmesh {

// What the command line asks the service to do.
// parseArgs() fills every field, with the option table's default where an
// option is not given.
struct Options {
  App app;             // pkgDir, runLog, version
  std::string listen;  // host:port; empty: all interfaces, port 80
};

// The outcome of reading the arguments: either options to serve with, or an
// exit status with the exact text for standard error.
struct ParsedArgs {
  bool serve = false;  // true: options hold the settings
  Options options;
  int exitStatus = 0;   // when !serve: 0 after a help request, 2 after an error
  std::string stderrText;  // when !serve: everything to write on standard error
};

// Reads args (the arguments after the program name). An option is "-name" or
// "--name", its value the next argument (used unchanged, even when it starts
// with a hyphen) or the text after the first "=" in the same argument.
// Parsing stops at the first argument not starting with a hyphen, at a lone
// "-", or after "--"; what follows is ignored. The last value of an option
// counts. "-h" and "-help" in any form ask for the usage text. program is
// the invocation name shown in the usage text.
ParsedArgs parseArgs(std::string_view program,
                     const std::vector<std::string>& args);

// "Usage of PROGRAM:" and two lines per option in ascending name order.
std::string usageText(std::string_view program);

// s as a double-quoted literal with Go's %q escapes: '"' and '\\' escaped;
// \a \b \f \n \r \t \v; other bytes below 0x20 and 0x7F as \xNN; printable
// characters (letters, marks, numbers, punctuation, symbols, ASCII space)
// raw; other characters as \uNNNN or \UNNNNNNNN; bytes that are not valid
// UTF-8 as \xNN.
std::string goQuote(std::string_view s);

}  // namespace vmesh
