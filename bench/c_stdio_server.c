/* A minimal C MCP stdio server, the peer for kavo mcp's start-up and ping rate: fgets a line,
 * answer initialize and ping with printf, fflush after every answer, ignore everything else.
 * The id is echoed as the raw text after "id": (a number or a plain string). The initialize
 * answer is about the size of kavo's, so both write the same amount. */
#include <stdio.h>
#include <string.h>

static char line[1 << 16];

/* Copies the raw id text (up to the next , or }) into out; 0 when the line has none. */
static int raw_id(const char* text, char* out, size_t size) {
  const char* p = strstr(text, "\"id\":");
  if (p == NULL) return 0;
  p += 5;
  size_t n = 0;
  int in_string = 0;
  for (; *p != '\0' && n < size - 1; ++p) {
    if (*p == '"') in_string = !in_string;
    if (!in_string && (*p == ',' || *p == '}')) break;
    out[n++] = *p;
  }
  out[n] = '\0';
  return n > 0 && strcmp(out, "null") != 0;
}

int main(void) {
  char id[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (!raw_id(line, id, sizeof id)) continue;
    if (strstr(line, "\"method\":\"ping\"") != NULL) {
      printf("{\"id\":%s,\"jsonrpc\":\"2.0\",\"result\":{}}\n", id);
    } else if (strstr(line, "\"method\":\"initialize\"") != NULL) {
      printf(
          "{\"id\":%s,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{\"listChanged\":"
          "false}},\"instructions\":\"A minimal C server used as the lower bound for start-up and "
          "ping rate. It answers initialize and ping and nothing else; its instructions are about "
          "as long as a real server's so that the first answer carries the same number of bytes. "
          "A minimal C server used as the lower bound for start-up and ping rate. It answers "
          "initialize and ping and nothing else; its instructions are about as long as a real "
          "server's so that the first answer carries the same number of bytes. Padding to reach "
          "the length.\",\"protocolVersion\":\"2025-06-18\",\"serverInfo\":{\"name\":\"c-stdio\","
          "\"title\":\"C stdio\",\"version\":\"0.1.0\"}}}\n",
          id);
    } else {
      continue;
    }
    fflush(stdout);
  }
  return 0;
}
