/*
 * Maps "flp20" to the plain engine and "flp20_s" to the session variant, both with run state 0;
 * any other version gives null.
 */
#include "Flp2ProtocolFactory.h"

#include "Flp2Protocol.h"
#include "SessionProtocol.h"

using framework::Protocol;

std::unique_ptr<Protocol> Flp2ProtocolFactory::create(const std::string& version) {
  if (version == "flp20") return std::make_unique<flp2::Flp2Protocol>(0);
  if (version == "flp20_s") return std::make_unique<flp2::SessionProtocol>(0);
  return nullptr;
}

bool Flp2ProtocolFactory::supports(const std::string& version) { return version == "flp20" || version == "flp20_s"; }
