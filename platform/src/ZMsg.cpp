/*
 * Builds a channel message whose QString arguments are appended with operator<<. send() copies the
 * channel, the message and each argument as UTF-8 into the property map of a QV_Event and
 * publishes it through the event-and-status facade.
 */
#include "platform/ZMsg.h"

#include <sstream>

#include "platform/Facade.h"
#include "platform/Log.h"
#include "platform/QV_Event.h"

// A null pointer is taken as the empty string.
QString::QString(const char* utf8) : mText(MString::toWide(utf8 != nullptr ? utf8 : "")) {}

std::string QString::utf8() const { return MString::fromWide(mText); }

ZMsg::ZMsg(const QCString& channel, const QCString& message, bool /*reserved*/)
    : mChannel(channel), mMessage(message) {}

ZMsg& ZMsg::operator<<(const QString& argument) {
  mArguments.push_back(argument);
  return *this;
}

bool ZMsg::send() {
  QV_Event event(kTopic, static_cast<int32_t>(mArguments.size()));
  event.mProperties = makePtrRef<QV_PropertyMap>();
  QV_PropertyMap& properties = *event.mProperties;
  properties["channel"] = mChannel.str();
  properties["message"] = mMessage.str();
  properties["argc"] = std::to_string(mArguments.size());
  // Keys are numbered from zero, so two arguments give argc "2", arg0 and arg1.
  for (size_t i = 0; i < mArguments.size(); ++i) properties["arg" + std::to_string(i)] = mArguments[i].utf8();
  int rc = QV_EventAndStatusFacade::instance()->publishEvent(event, nullptr);
  if (rc != 0) {
    QV_LOG(QV_LOG_ERROR, "ZMsg: sending %s on %s failed (%d)\n", mMessage.data(), mChannel.data(), rc);
    return false;
  }
  return true;
}
