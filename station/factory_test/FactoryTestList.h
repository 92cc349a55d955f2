#pragma once
// The factory test list: display name and prototype test object of every factory test case, in
// the order the tests run on a board.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "factory_test/TestCase.h"
#include "package/BurnItems.h"

namespace Corvane {

using FactoryTestList = std::vector<std::pair<std::wstring, std::unique_ptr<CtestBase>>>;

// Prototypes of the given cases (by default the station's factory test cases).
FactoryTestList MakeFactoryTestList(const std::vector<FactoryTestCase>& cases = FactoryTestCases());

}  // namespace Corvane
