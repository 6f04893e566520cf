/*
 * Builds the declaration shells of the WAP push element classes; each shell is a function-local
 * static built on the first call and shared by every object of its class.
 */
#include "PushDocuments.h"

namespace xmlparser {

using namespace xmldecl;

const ElementShell& SlElement::shell() const {
  static const ElementShell kShell("sl", {attribute<&SlElement::mHref>("href", REQUIRED)}, {});
  return kShell;
}

const ElementShell& ParmElement::shell() const {
  static const ElementShell kShell("parm",
                                   {
                                       attribute<&ParmElement::mName>("name", REQUIRED),
                                       attribute<&ParmElement::mValue>("value", OPTIONAL),
                                   },
                                   {});
  return kShell;
}

const ElementShell& CharacteristicElement::shell() const {
  // characteristic names itself as a child, so characteristics nest recursively; the -1 maxima are
  // stored as the unbounded count.
  static const ElementShell kShell("characteristic", {attribute<&CharacteristicElement::mType>("type", REQUIRED)},
                                   {
                                       many<&CharacteristicElement::mParms>("parm", 0, -1),
                                       many<&CharacteristicElement::mCharacteristics>("characteristic", 0, -1),
                                   });
  return kShell;
}

const ElementShell& WapProvisioningDocElement::shell() const {
  // The root declares only characteristic children, so parm is not among the children it accepts
  // directly.
  static const ElementShell kShell("wap-provisioningdoc",
                                   {attribute<&WapProvisioningDocElement::mVersion>("version", OPTIONAL)},
                                   {many<&WapProvisioningDocElement::mCharacteristics>("characteristic", 0, -1)});
  return kShell;
}

}  // namespace xmlparser
