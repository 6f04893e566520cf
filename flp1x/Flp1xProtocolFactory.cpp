/*
 * Builds the FLP 1.x protocol engine only for the exact version "flp1x", and reports support for
 * that version alone.
 */
#include "Flp1xProtocolFactory.h"

#include "Flp1xProtocol.h"

namespace flp1x {

using framework::Protocol;

std::unique_ptr<Protocol> Flp1xProtocolFactory::create(const std::string& version) {
  // The version is compared exactly, so any other spelling or letter case gets nullptr.
  if (version == "flp1x") return std::make_unique<Flp1xProtocol>();
  return nullptr;
}

bool Flp1xProtocolFactory::supports(const std::string& version) { return version == "flp1x"; }

}  // namespace flp1x
