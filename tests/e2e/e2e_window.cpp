// The real program (window and transfer node) printing where it drew things, for the two-window
// test: the lines of app/frame_report.h on standard output.
#include <cstdio>
#include <mutex>
#include <string>

#include "app/app_main.h"
#include "app/frame_report.h"
#include "dropnet/node.h"

int main(int argc, char** argv) {
  wd::app::RunApp(argc, argv, wd::dropnet::NodeStart(),
                  wd::app::ReportFrames([](const std::string& line) {
                    std::printf("%s\n", line.c_str());
                    std::fflush(stdout);
                  }));
}
