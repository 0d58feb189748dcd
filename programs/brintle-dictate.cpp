// brintle-dictate: dictation on the Linux desktop, built from the two
// back-end programs. Argument vector in, exit status out; the behaviour lives
// in host/.
#include <string>
#include <vector>

#include "host/dictate_program.h"
#include "host/model_fetch.h"
#include "platform/http/curl_http_client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (brintle::host::isFetchModelRequest(args)) {
    const auto http = brintle::platform::makeCurlHttpClient("brintle-dictate");
    return brintle::host::runFetchModelProgram(args, *http);
  }
  return brintle::host::runDictateProgram(args);
}
