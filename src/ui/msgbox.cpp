#include "ui/msgbox.h"

#include "win/wide.h"

namespace velmo::ui {

Answer MessageBox(HWND owner, const std::string& text, const std::string& caption, Icon icon,
                  Buttons buttons, Default byDefault) {
  UINT flags = byDefault == Default::Second ? MB_DEFBUTTON2 : MB_DEFBUTTON1;
  switch (icon) {
    case Icon::Error: flags |= MB_ICONERROR; break;
    case Icon::Warning: flags |= MB_ICONWARNING; break;
    case Icon::Info: flags |= MB_ICONINFORMATION; break;
    case Icon::Question: flags |= MB_ICONQUESTION; break;
    case Icon::None: break;
  }
  switch (buttons) {
    case Buttons::Ok: flags |= MB_OK; break;
    case Buttons::YesNo: flags |= MB_YESNO; break;
    case Buttons::YesNoCancel: flags |= MB_YESNOCANCEL; break;
    case Buttons::OkCancel: flags |= MB_OKCANCEL; break;
  }
  // Without an owner the box must still come to the front (start-up failures).
  if (owner == nullptr) flags |= MB_SETFOREGROUND | MB_TOPMOST;
  int r = MessageBoxW(owner, win::Wide(text).c_str(), win::Wide(caption).c_str(), flags);
  switch (r) {
    case IDYES: return Answer::Yes;
    case IDNO: return Answer::No;
    case IDCANCEL: return Answer::Cancel;
    default: return Answer::Ok;
  }
}

}  // namespace velmo::ui
