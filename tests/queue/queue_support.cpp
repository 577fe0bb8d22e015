#include "queue/queue_support.h"

#include <memory>

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// One QCoreApplication for the program (no widgets, no display): the
// catalogue's translations and the queued calls of the run need it.
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "test_queue";
        static char *argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QCoreApplication> m_app;
};
const auto *const kCoreEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

} // namespace
