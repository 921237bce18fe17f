#pragma once

#include "dsm/DataSource.h"
#include "scanworker/WorkerClient.h"
#include "twain/TwainTypes.h"

#include <map>
#include <memory>
#include <string>

namespace dsm {

// The data source manager behind DSM_Entry: applications open it (TWAIN
// state 3) and open its one data source, which drives the first SANE
// device. Called on the user-interface thread only.
class Manager {
public:
    // `spoolFolder`: where pages wait (the system's temporary folder when
    // empty). Each source's device is driven by a worker process beside
    // this library.
    explicit Manager(std::string spoolFolder = std::string());
    // Sources whose workers `launcher` starts.
    explicit Manager(std::unique_ptr<WorkerLauncher> launcher);
    // Closes every source still open, which stops its device.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    TW_UINT16 Entry(
        pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

    // The source an application has open, or null.
    DataSource* SourceOf(TW_UINT32 appId) const;

private:
    struct Application {
        HWND parent = 0;
        std::unique_ptr<DataSource> source;
    };

    TW_UINT16 Fail(TW_UINT16 condition);
    TW_UINT16 ManagerEntry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 OpenSource(TW_UINT32 appId, pTW_IDENTITY identity);
    TW_UINT16 CloseSource(TW_UINT32 appId, pTW_IDENTITY identity);

    std::unique_ptr<WorkerLauncher> launcher_;
    std::map<TW_UINT32, Application> applications_;
    TW_UINT32 nextId_ = 1;
    TW_UINT16 condition_ = TWCC_SUCCESS;
};

} // namespace dsm
