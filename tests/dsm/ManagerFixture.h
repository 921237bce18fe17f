#pragma once

// A manager of the test's own, spooling into a folder of its own, and a
// program's session with it.

#include "TwainSession.h"

#include "support/TestDevice.h"

#include "dsm/Manager.h"
#include "scanworker/ThreadLauncher.h"

#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

// A manager spooling into `spool`: over `api` in this process, or without
// one over libsane through the worker program.
inline std::unique_ptr<dsm::Manager> TestManager(const dsm::SaneApi* api, const std::string& spool)
{
    return api ? std::make_unique<dsm::Manager>(dsm::ThreadLauncher(*api, spool))
               : std::make_unique<dsm::Manager>(spool);
}

class ManagerFixture : public ::testing::Test {
protected:
    // Over `api` in this process; without one, over libsane through the
    // worker.
    explicit ManagerFixture(const dsm::SaneApi* api = nullptr)
        : managerHeld(TestManager(api, spool.path().toStdString()))
    {
    }

    void CloseAll() { EXPECT_EQ(session.CloseAll(), TWRC_SUCCESS); }
    std::size_t SpoolFiles() const { return SpoolFilesIn(spool.path().toStdString()); }

    QTemporaryDir spool;
    std::unique_ptr<dsm::Manager> managerHeld;
    dsm::Manager& manager = *managerHeld;
    TwainSession session { std::bind(&dsm::Manager::Entry, &manager, std::placeholders::_1, std::placeholders::_2,
        std::placeholders::_3, std::placeholders::_4, std::placeholders::_5, std::placeholders::_6) };
};
