// Text for whoever started a GUI-subsystem program from a console or a
// script: its standard error when it was given one, else the console of
// the program that started it. Nothing happens when there is neither.
#pragma once

#include <string>

namespace velmo::win {

void PrintErr(const std::string& text);

}  // namespace velmo::win
