#pragma once

// The scripted scanning worker (FakeWorker.cpp, built as picmerge-scan-worker
// in a folder of its own, with a copy of picmerge-cli beside it that finds it
// there): a test chooses what it does through a script.
//
// Without a script line for it, each request gets a working worker's
// answer: one device, "fake:0" ("Fake scanner"), with colour and grey modes,
// 50 and 100 dpi, a flatbed and a feeder; a batch gives one page from the
// flatbed, `feeder-pages` (3) from the feeder, then its end. Every page is
// grey, 16 x 8, all of one value: FakePagePixel(n) for the nth page the
// process sends.
//
// Settings, before any rule:
//   device NAME LABEL    a device of the list (replaces "fake:0"; repeatable)
//   feeder-pages N
//   sources NAME...      the sources the device offers (replaces "Flatbed"
//                        and "Automatic Document Feeder"; \s for a space)
//   cut devices|options  those answers are cut short in the middle of a list
// Rules: "on EVENT [N]" and the actions after it, up to the next rule, are
// what the worker does for the Nth message of that kind (counted from 1 in
// each process); without N, for every one no numbered rule takes. EVENT:
// probe, list, open, apply, scan, cancel, answer, quit. An empty rule ignores
// the message. Actions:
//   reply                  the working worker's answer
//   defer / release [reversed]  the answer to an open or apply held back,
//                          then sent (held answers in order, or last first)
//   ask TEXT               a password question about TEXT
//   asks N TEXT            N questions in a row, reading nothing (0: for ever)
//   page [kind=gray|colour|bw] [w=W] [h=H] [dpi=X] [batch=this|previous|N]
//        [file=whole|empty|short|zero|pipe|dir|writeonly|sparse]
//                          a page; its file as named (short: a row missing;
//                          zero: /dev/zero; dir: the spool folder; sparse:
//                          the right size, never written)
//   pages N                N pages
//   progress PAGE PERMILLE BYTES
//   end [TEXT] / cancelled [TEXT]  the batch's end, with its reason
//   wait EVENT             handles messages until one of that kind comes
//   await NAME             handles messages until an answer comes or the
//                          test makes the file NAME beside the script (Touch)
//   fork-hold SECONDS      a child that inherited the socket sleeps
//   hang SECONDS           reads and sends nothing more, then exits
//   sleep MILLISECONDS / exit CODE
// Texts take \n, \t, \a, \e, \s (a space) and \xHH. Every wait of the
// worker's own ends after 30 s, and the process after 100 s.

#include "support/ChildProcess.h"
#include "support/JpegFixtures.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The fake worker, and the copy of picmerge-cli beside it; its folder, where
// a copy of the manager library is too (for SetDllDirectory).
std::string FakeWorkerExecutable();
std::string FakeWorkerCli();
std::string FakeWorkerFolder();

// The grey value of the nth page a fake worker process sends.
int FakePagePixel(int page);

// A script in a folder of its own, given to every fake worker started while
// this lives (PICMERGE_FAKE_WORKER_SCRIPT).
class WorkerScript {
public:
    explicit WorkerScript(const std::string& script);
    // Ends the helpers the workers left (fork-hold).
    ~WorkerScript();
    WorkerScript(const WorkerScript&) = delete;
    WorkerScript& operator=(const WorkerScript&) = delete;

    const std::string& Path() const { return path_; }
    // For a picmerge-cli command line: the variable set as it is here.
    std::string Environment() const;
    // What the workers logged, a line each ("scan 1 feeder", "answer refused").
    std::vector<std::string> Log() const;
    // The log's lines that start with `prefix`.
    std::size_t Count(const std::string& prefix) const;
    // Makes the file an "await NAME" waits for.
    void Touch(const std::string& name) const;
    // Takes it away again, so that a later worker's "await NAME" waits.
    void Untouch(const std::string& name) const;
    // The processes the workers logged: their own ("start") and their
    // helpers' ("holder").
    std::vector<pid_t> Processes() const;

private:
    TempFolder folder_;
    std::string path_;
    ScopedEnvironment variable_;
};
