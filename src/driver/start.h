// The node the driver runs: the program's own start.
#pragma once

#include "dropnet/node_api.h"

namespace wd::driver {

dropnet::StartFunc NodeStart();

}  // namespace wd::driver
