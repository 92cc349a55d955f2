/*
 * Builds one prototype test object per case, in the given order, each paired with its display
 * name. Mic cases become a CtestMic and every other kind a plain CtestBase; both take the command,
 * the pass and fail replies, and the time limit.
 */
#include "factory_test/FactoryTestList.h"

namespace Corvane {

FactoryTestList MakeFactoryTestList(const std::vector<FactoryTestCase>& cases) {
  FactoryTestList list;
  for (const FactoryTestCase& test : cases) {
    std::unique_ptr<CtestBase> prototype;
    if (test.kind == FactoryTestKind::Mic) {
      prototype = std::make_unique<CtestMic>(test.command, test.passReply, test.failReply,
                                             test.timeLimitMs);
    } else {
      prototype = std::make_unique<CtestBase>(test.command, test.passReply, test.failReply,
                                              test.timeLimitMs);
    }
    list.emplace_back(test.displayName, std::move(prototype));
  }
  return list;
}

}  // namespace Corvane
