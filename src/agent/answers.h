#pragma once

#include <string>

namespace tolvaren::link {
class Link;
}
namespace tolvaren::intake {
struct SlaveCommons;
}

namespace tolvaren::agent {

// Gives the link the answers to the server's requests that the rest of the daemon makes: the
// text storage's reset, the relay of a running transaction's detail request to the slaves that
// run it, and the saving of an assigned instance id to `configPath`.
void AnswerServerRequests(link::Link& link, intake::SlaveCommons& slaves, std::string configPath);

}  // namespace tolvaren::agent
