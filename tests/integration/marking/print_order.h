// What one printer of the marking-app-sim chain must have printed: exactly
// the print data of every spooler project of the job, each project's in
// material order. The projects of one payload may take turns at a printer.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "marking_app_sim/marking_app_sim.h"

namespace korvel::testing {

inline void ExpectPrintsOfEveryProject(const std::vector<std::string>& got, const std::string& job,
                                       const std::string& printer, int projects, int materials) {
  std::vector<std::string> want;
  for (int project = 1; project <= projects; ++project) {
    std::vector<std::string> project_want;
    for (int material = 1; material <= materials; ++material) {
      project_want.push_back(korvel::marking_app_sim::PrintData(job, printer, project, material));
    }
    std::vector<std::string> project_got;
    std::copy_if(got.begin(), got.end(), std::back_inserter(project_got), [&](const std::string& data) {
      return std::find(project_want.begin(), project_want.end(), data) != project_want.end();
    });
    EXPECT_EQ(project_got, project_want) << printer << " project " << project;
    want.insert(want.end(), project_want.begin(), project_want.end());
  }
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want)) << printer;
}

}  // namespace korvel::testing
