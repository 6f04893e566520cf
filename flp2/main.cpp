// flp2svc: the FLP 2.0 protocol service.
#include "Flp2ProtocolFactory.h"
#include "framework/ServiceMain.h"

using framework::ServiceMainOptions;
using framework::serviceMain;

int main() {
  Flp2ProtocolFactory factory;
  // Runs the service with the factory that builds the engines; its result becomes the process exit
  // code.
  return serviceMain(factory, ServiceMainOptions{"flp2svc", false, "com.kestrova.Quorvel.Flp2", "/com/kestrova/Quorvel/Flp2"});
}
