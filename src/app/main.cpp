// The desktop application.
#include "app/app_main.h"

int main(int argc, char** argv) {
  // The transfer node is not part of this build yet: the window opens and shows why on its
  // loading screen.
  wd::dropnet::StartFunc start = [](const wd::Context&, const wd::dropnet::StartProgress&)
      -> wd::Result<std::shared_ptr<wd::dropnet::Node>> {
    return wd::Fail(wd::Error::New("the transfer node is not part of this build"));
  };
  wd::app::RunApp(argc, argv, start);
}
