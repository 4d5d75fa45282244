#pragma once
// The text of --help, shared by the entry program and the window program.
namespace usage {

extern const char* const kText;

// Prints problem and the text on standard error; returns the usage status 2.
int Refuse(const char* problem, const char* detail = "");

} // namespace usage
