/*
 * Routes each TWAIN call: without a destination the manager answers it, otherwise it goes to the
 * calling application's one source. Applications are found by the id handed out when they open the
 * manager, so the order is open manager, open source, close source, close manager. The latest
 * outcome of the manager's own calls stays in condition_ until a status request reads it.
 */
#include "dsm/Manager.h"
#include "dsm/Status.h"

#include "platform/WinApi.h"

#include <cstring>

namespace dsm {

namespace {
std::string SpoolFolder(std::string folder)
{
    return folder.empty() ? DefaultSpoolFolder() : folder;
}
} // namespace

Manager::Manager(std::string spoolFolder)
    : launcher_(ExecutableLauncher(SpoolFolder(std::move(spoolFolder))))
{
}

Manager::Manager(std::unique_ptr<WorkerLauncher> launcher)
    : launcher_(std::move(launcher))
{
}

// The sources were built on *launcher_, so they end here in the body, while every member still
// exists.
Manager::~Manager()
{
    // Only when the library is unloaded with sources still open: their
    // workers go with them.
    for (auto& [id, application] : applications_)
        application.source.reset();
}

// Null both for an unknown application and for one with no source open.
DataSource* Manager::SourceOf(TW_UINT32 appId) const
{
    auto it = applications_.find(appId);
    return it == applications_.end() ? nullptr : it->second.source.get();
}

TW_UINT16 Manager::Fail(TW_UINT16 condition)
{
    condition_ = condition;
    return TWRC_FAILURE;
}

TW_UINT16 Manager::Entry(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    if (!origin)
        return Fail(TWCC_BADVALUE);
    if (!dest)
        return ManagerEntry(origin, dg, dat, msg, data);
    auto it = applications_.find(origin->Id);
    if (it == applications_.end())
        return Fail(TWCC_SEQERROR);
    DataSource* source = it->second.source.get();
    // An id left from a source closed earlier no longer matches and is refused.
    if (!source || dest->Id != source->Identity().Id)
        return Fail(TWCC_BADDEST);
    // From here on a failure is the source's own, kept in its condition and read by a status
    // request sent to that source.
    condition_ = TWCC_SUCCESS;
    return source->Entry(dg, dat, msg, data);
}

TW_UINT16 Manager::ManagerEntry(
    pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    // Answered before the checks for an open application, so a program whose MSG_OPENDSM failed
    // can still learn why.
    if (dg == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET)
        return AnswerStatus(condition_, data);
    if (dg != DG_CONTROL)
        return Fail(TWCC_BADPROTOCOL);
    auto it = applications_.find(origin->Id);
    const bool open = it != applications_.end();

    if (dat == DAT_PARENT && msg == MSG_OPENDSM) {
        if (open)
            return Fail(TWCC_SEQERROR);
        if (!data || !IsWindow(*static_cast<const HWND*>(data)))
            return Fail(TWCC_BADVALUE);
        // Applications and sources draw from one counter. The id goes back in the caller's record,
        // which must carry it in later calls.
        origin->Id = nextId_++;
        applications_[origin->Id].parent = *static_cast<const HWND*>(data);
        condition_ = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    if (dat == DAT_PARENT && msg == MSG_CLOSEDSM) {
        // Sources are closed first, as in every TWAIN session.
        if (!open || it->second.source)
            return Fail(TWCC_SEQERROR);
        applications_.erase(it);
        condition_ = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    if (dat != DAT_IDENTITY)
        return Fail(TWCC_BADPROTOCOL);
    if (!open)
        return Fail(TWCC_SEQERROR);
    auto* identity = static_cast<pTW_IDENTITY>(data);
    switch (msg) {
    case MSG_OPENDS:
        return OpenSource(origin->Id, identity);
    case MSG_CLOSEDS:
        return CloseSource(origin->Id, identity);
    case MSG_GETDEFAULT:
    case MSG_GETFIRST:
    case MSG_USERSELECT: {
        if (!identity)
            return Fail(TWCC_BADVALUE);
        // One source, so no choice to offer.
        const DataSource* source = it->second.source.get();
        *identity = source ? source->Identity() : DataSource::DefaultIdentity();
        condition_ = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    // MSG_GETFIRST has already given the only source, so the list ends here and the record is left
    // untouched.
    case MSG_GETNEXT:
        if (!identity)
            return Fail(TWCC_BADVALUE);
        condition_ = TWCC_SUCCESS;
        return TWRC_ENDOFLIST;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 Manager::OpenSource(TW_UINT32 appId, pTW_IDENTITY identity)
{
    if (!identity)
        return Fail(TWCC_BADVALUE);
    // The lookup would create a missing entry; ManagerEntry has already made sure that the
    // application is open.
    Application& application = applications_[appId];
    if (application.source)
        return Fail(TWCC_MAXCONNECTIONS);
    TW_IDENTITY ours = DataSource::DefaultIdentity();
    // An empty name asks for the default source; any other must be ours.
    const std::size_t length = strnlen(identity->ProductName, sizeof(identity->ProductName));
    // A name filling the field has no terminator, so it is refused before strcmp could read past
    // the end.
    if (length > 0
        && (length == sizeof(identity->ProductName)
            || std::strcmp(identity->ProductName, ours.ProductName) != 0))
        return Fail(TWCC_NODS);
    // Set before construction, because the source takes its identity then and later calls are
    // matched against this id.
    ours.Id = nextId_++;
    application.source = std::make_unique<DataSource>(*launcher_, ours, application.parent);
    *identity = ours;
    condition_ = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

TW_UINT16 Manager::CloseSource(TW_UINT32 appId, pTW_IDENTITY identity)
{
    if (!identity)
        return Fail(TWCC_BADVALUE);
    Application& application = applications_[appId];
    if (!application.source || identity->Id != application.source->Identity().Id)
        return Fail(TWCC_NODS);
    // A source still enabled or holding pages must first get back to Open, through MSG_DISABLEDS
    // for instance.
    if (application.source->CurrentState() != DataSource::Open)
        return Fail(TWCC_SEQERROR);
    application.source.reset();
    condition_ = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

} // namespace dsm
