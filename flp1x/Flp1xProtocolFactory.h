// The protocol factory of flp1xsvc: serves "flp1x".
//
// Threads: supports is called from the event thread, create from the main
// thread; both are stateless.
#pragma once

#include "framework/ProtocolApp.h"

namespace flp1x {

class Flp1xProtocolFactory : public framework::ProtocolFactory {
 public:
  std::unique_ptr<framework::Protocol> create(const std::string& version) override;
  bool supports(const std::string& version) override;
  std::vector<std::string> versions() override { return {"flp1x"}; }
};

}  // namespace flp1x
