// flp1xsvc: the FLP 1.x protocol service.
#include "Flp1xProtocolFactory.h"
#include "framework/ServiceMain.h"

using framework::ServiceMainOptions;
using framework::serviceMain;

// Runs the FLP 1.x protocol service by handing its protocol factory and service options to
// serviceMain and returning serviceMain's result.
int main() {
  flp1x::Flp1xProtocolFactory factory;
  return serviceMain(factory, ServiceMainOptions{"flp1xsvc", true, "com.kestrova.Quorvel.Flp1x", "/com/kestrova/Quorvel/Flp1x"});
}
