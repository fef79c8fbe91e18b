#include "driver/start.h"

namespace wd::driver {

dropnet::StartFunc NodeStart() {
  // The transfer node is not part of this build yet.
  return [](const Context&, const dropnet::StartProgress&)
             -> Result<std::shared_ptr<dropnet::Node>> {
    return Fail(Error::New("the transfer node is not part of this build"));
  };
}

}  // namespace wd::driver
