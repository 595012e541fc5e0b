// Page 0: the browser sign-in, then the client list.
#include <chrono>

#include "api/client.h"
#include "app/task.h"
#include "app/wizard.h"
#include "ui/dispatch.h"
#include "signin/signin.h"

namespace velmo::app {

namespace {
// How long the engineer has to finish the portal sign-in.
constexpr auto kSignInLimit = std::chrono::minutes(10);
}  // namespace

void Wizard::startLogin() {
  loginBtn->SetEnabled(false);
  loginStatus->SetText("Открыл браузер. Войдите в Битрикс24 и вернитесь сюда.");
  Go([this, base = api] {
    auto opened = [this](const std::string& browser, bool isPrivate) {
      std::string text = isPrivate ? "Открыл приватное окно " + browser + ". Войдите в Битрикс24 и вернитесь сюда."
                                   : "ВНИМАНИЕ: приватное окно открыть не вышло, браузер обычный — не забудьте "
                                     "выйти из портала на этой машине.";
      ui::Sync([this, text] { loginStatus->SetText(text); });
    };
    auto elevated = [this] {
      // Only where no desktop shell runs: the engineer should know whose browser holds the session.
      ui::Sync([this] {
        loginStatus->SetText("ВНИМАНИЕ: оболочка рабочего стола не запущена — браузер открыт с правами "
                             "администратора. Войдите в Битрикс24, вернитесь сюда и закройте браузер.");
      });
    };
    auto token = signin::B24Login(base, kSignInLimit, true, opened, elevated);
    ui::Sync([this, token = std::move(token)] {
      if (!token.ok()) {
        loginStatus->SetText(token.error().Message());
        loginBtn->SetEnabled(true);
        return;
      }
      afterLogin(*token);
    });
  });
}

void Wizard::afterLogin(const std::string& token) {
  session = token;
  loginStatus->SetText("Вход выполнен, загружаю список клиентов…");
  Go([this, base = api, token] {
    auto list = api::New(base, token).SetupClients();
    // Titles are lowered here, once, not on the window thread.
    ClientIndex index = list.ok() ? ClientIndex(*list) : ClientIndex();
    ui::Sync([this, list = std::move(list), index = std::move(index)]() mutable {
      if (!list.ok()) {
        loginStatus->SetText("Не удалось получить клиентов: " + list.error().Message());
        loginBtn->SetEnabled(true);
        return;
      }
      clients = std::move(*list);
      shownCl = std::move(index);
      filterClients();
      if (enrolled) {
        openFix();
      } else {
        show(kClientPage);
      }
    });
  });
}

}  // namespace velmo::app
