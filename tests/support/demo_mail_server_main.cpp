// demo-mail-server: the fake mail server with a small sample world, for trying the two
// programs without a real mail server. Usage: demo-mail-server ADDRESS-FILE
// Writes "127.0.0.1:<port>" to ADDRESS-FILE once it listens, then serves until SIGINT or
// SIGTERM. The world: domain example.com (directory "example.com") with the account demo
// (directory "demo.macnt"), whose mailboxes hold the shared mail corpus when it is present
// and a few built-in messages otherwise; the web session id "demo-session" is demo's.
// Login: account "indexer", password "secret".
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "support/fake_ximss_server.h"

using Kestrel::Testing::FakeAccount;
using Kestrel::Testing::FakeMailbox;
using Kestrel::Testing::FakeWorld;

namespace {

constexpr int kCorpusSize = 320;

FakeWorld MakeWorld(int* messages) {
    FakeMailbox inbox;
    inbox.name = "INBOX";
    FakeMailbox lists;
    lists.name = "Lists/Dev";
    lists.boxSeq = 2;

    for (int number = 1; number <= kCorpusSize; ++number) {
        FakeMailbox& box = number <= kCorpusSize / 2 ? inbox : lists;
        auto message = Kestrel::Testing::FakeMessageFromCorpus(
            number, static_cast<unsigned>(box.messages.size() + 1));
        if (!message) break;
        box.messages.push_back(*message);
    }
    if (inbox.messages.empty()) {
        // Without the corpus: a few messages that the searches of scripts/run find too.
        inbox.messages = {
            Kestrel::Testing::MakeFakeMessage(1, "20090310T093000", "FreeBSD patch review",
                                              "Please review the attached patch before Friday."),
            Kestrel::Testing::MakeFakeMessage(2, "20090612T141500", "Lunch on Friday",
                                              "Shall we meet for lunch on Friday?"),
            Kestrel::Testing::MakeFakeMessage(3, "20240301T080000", "Build broken",
                                              "The nightly build is broken again."),
        };
        lists.messages = {
            Kestrel::Testing::MakeFakeMessage(1, "20091102T101000", "Re: FreeBSD patch review",
                                              "Posted to the mailing list; the patch applies."),
        };
    }
    *messages = static_cast<int>(inbox.messages.size() + lists.messages.size());

    FakeAccount demo;
    demo.name = "demo";
    demo.location = "demo.macnt";
    demo.mailboxes = {inbox, lists};
    demo.aliases["Dev"] = "Lists/Dev";

    return Kestrel::Testing::OneAccountWorld("example.com", "example.com", demo, "demo-session");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: demo-mail-server ADDRESS-FILE\n";
        return 2;
    }
    // Taken by sigwait below; blocked before the server's threads start so they inherit it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    int messages = 0;
    Kestrel::Testing::FakeXimssServer server;
    server.SetWorld(MakeWorld(&messages));

    const std::string address = server.Address();
    {
        std::ofstream file(argv[1], std::ios::trunc);
        file << address;
        if (!file) {
            std::cerr << "demo-mail-server: cannot write " << argv[1] << "\n";
            return 1;
        }
    }
    std::cout << "demo-mail-server: " << messages << " messages on " << address << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
