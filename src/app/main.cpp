// The desktop application: the window over the transfer node.
#include "app/app_main.h"
#include "dropnet/node.h"

int main(int argc, char** argv) { wd::app::RunApp(argc, argv, wd::dropnet::NodeStart()); }
