/*
 * Builds a curl command for a POST, runs it as a child process with the body on standard input,
 * and turns the printed head and body into an HttpAnswer. curl_post does the run and hands the
 * output to parse_curl_output, which keeps no state and also works on captured text by itself.
 */
#include "support/curl_post.hpp"

#include <algorithm>
#include <cctype>

#include "support/run_command.hpp"

namespace vestigar::test {

std::string protocol_name(Protocol protocol) {
  return protocol == Protocol::Http1 ? "Http1" : "H2c";
}

HttpAnswer parse_curl_output(const std::string& out) {
  HttpAnswer answer;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) return answer;
    const std::string head = out.substr(pos, end - pos);
    pos = end + 4;
    const std::size_t space = head.find(' ');
    if (space == std::string::npos) return answer;
    answer.status = static_cast<unsigned>(std::stoul(head.substr(space + 1, 3)));
    // An interim head is followed by another head, so the loop starts again just after its blank
    // line, where pos already points.
    if (answer.status == 100) continue;
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string::npos) {
      line_start += 2;
      const std::size_t line_end = head.find("\r\n", line_start);
      const std::string line = head.substr(line_start, line_end - line_start);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        // A value of blanks alone gives npos here, which erases it to an empty string.
        value.erase(0, value.find_first_not_of(' '));
        answer.headers.push_back({name, value});
      }
      line_start = line_end;
    }
    break;
  }
  answer.body = out.substr(pos);
  return answer;
}

HttpAnswer curl_post(Protocol protocol, const std::string& url, std::string_view body,
                     const std::vector<std::string>& headers, std::chrono::seconds max_time) {
  // The empty "Expect:" stops curl from asking for a 100 response before it sends a large body.
  std::vector<std::string> argv = {
      "curl",
      "-sS",
      "-i",
      "-N",
      protocol == Protocol::Http1 ? "--http1.1" : "--http2-prior-knowledge",
      "--max-time",
      std::to_string(max_time.count()),
      "-X",
      "POST",
      "--data-binary",
      "@-",
      "-H",
      "Expect:",
      "-H",
      "content-type: application/json"};
  for (const std::string& header : headers) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back(url);
  // The outer limit is 10 s longer, 40 s by default, so curl's own --max-time ends first and its
  // exit code is reported.
  const testing::CommandResult result =
      testing::run_command(argv, max_time + std::chrono::seconds(10), std::string(body));
  HttpAnswer answer = parse_curl_output(result.out);
  answer.curl_exit = result.exit_code;
  answer.curl_error = result.err;
  return answer;
}

}  // namespace vestigar::test
