// Test entry for suites that need a Qt application: widgets run on the
// offscreen platform unless the caller chose a display.
#include <QApplication>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace {

// When a suite's set-up fails (a Dovecot that does not start), GoogleTest
// marks its tests skipped, and ctest counts a skipped test as no failure at
// all. A failure of the environment must fail the test instead.
class SuiteSetUpFailuresFail : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (suite && suite->ad_hoc_test_result().Failed())
            ADD_FAILURE() << "the suite's set-up failed (see above), so this test could not run";
    }
};

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Without a session's runtime folder Qt makes /tmp/runtime-USER and
    // leaves it there: a run gets one of its own, gone when the run ends.
    std::optional<testing_support::TempFolder> runtime;
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        runtime.emplace("nostrel-runtime");
        ::setenv("XDG_RUNTIME_DIR", runtime->Path().c_str(), 1);
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailuresFail);
    return RUN_ALL_TESTS();
}
