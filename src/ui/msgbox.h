// Modal message boxes. Every box of the wizard has the caption "Velmo".
#pragma once

#include <windows.h>

#include <string>

namespace velmo::ui {

enum class Icon { None, Error, Warning, Info, Question };
enum class Buttons { Ok, YesNo, YesNoCancel, OkCancel };
enum class Answer { Ok, Cancel, Yes, No };
// Which button Enter presses at first.
enum class Default { First, Second };

Answer MessageBox(HWND owner, const std::string& text, const std::string& caption, Icon icon,
                  Buttons buttons = Buttons::Ok, Default byDefault = Default::First);

}  // namespace velmo::ui
