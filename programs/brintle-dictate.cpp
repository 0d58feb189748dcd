// brintle-dictate: dictation on the Linux desktop, built from the two
// back-end programs. Argument vector in, exit status out; the behaviour lives
// in src/dictate/.
#include <string>
#include <vector>

#include "dictate/dictate_program.h"
#include "dictate/fetch_command.h"
#include "platform/http/curl_http_client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (brintle::dictate::isFetchModelRequest(args)) {
    const auto http = brintle::platform::makeCurlHttpClient("brintle-dictate");
    return brintle::dictate::runFetchModelProgram(args, *http);
  }
  return brintle::dictate::runDictateProgram(args);
}
