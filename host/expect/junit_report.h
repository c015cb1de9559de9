// --junit FILE: the expectations' verdicts as a JUnit XML report for CI, one test case per
// expectation, named by its time and text; an unmet one carries its UnmetLine as the failure.
#pragma once

#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/expect/expectation_check.h"

namespace zemra::expect {

Status WriteJUnitReport(const std::string& path, const std::string& suiteName,
                        const std::vector<Verdict>& verdicts, uint64_t runNs);

}  // namespace zemra::expect
