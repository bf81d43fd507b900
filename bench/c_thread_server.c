/* A minimal C thread-per-call MCP stdio server, the peer for kavo mcp under a burst of slow tool
 * calls: every tools/call line gets a thread of its own that makes one blocking HTTP request to
 * the app (POST /v1/notify) and writes its answer under a mutex; pings are answered on the main
 * thread under the same mutex; at the end of input every call is waited for.
 *
 *   c_thread_server local-api.json */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Serializes every write to standard output, so the main thread's ping and initialize answers and
   the call threads' answers each reach the pipe as one whole line. */
static pthread_mutex_t out_mu = PTHREAD_MUTEX_INITIALIZER;
/* Set once in main before any call thread exists; the threads only read it after that. */
static int app_port;
static char app_token[256];

/* One per tools/call line, allocated on the heap by main. The id is copied in because main reuses
   its id buffer for the next line. */
struct call {
  char id[64];
  struct call* next;
  pthread_t thread;
};

/* The flush happens inside the lock, so a line is never left half-buffered while another thread
   writes. */
static void answer(const char* line) {
  pthread_mutex_lock(&out_mu);
  fputs(line, stdout);
  fflush(stdout);
  pthread_mutex_unlock(&out_mu);
}

/* Takes the first match anywhere in the text, even one inside a string value. */
static const char* value_of(const char* json, const char* key) {
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* p = strstr(json, quoted);
  if (p == NULL) return NULL;
  p = strchr(p + strlen(quoted), ':');
  if (p == NULL) return NULL;
  ++p;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  return p;
}

/* Returns 0 for a missing, empty or null id, and the caller then skips the line. Commas and braces
   inside quotes do not end the id, so "id":"a,b"} yields "a,b". Ids longer than size - 1 are cut
   short. */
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

/* One blocking request to the app; 1 when it answered 2xx. */
static int notify_app(void) {
  static const char body[] = "{\"name\":\"bench\",\"source\":\"mcp-bench\",\"title\":\"burst\"}";
  char request[1024];
  int len = snprintf(request, sizeof request,
                     "POST /v1/notify HTTP/1.1\r\n"
                     "Host: 127.0.0.1:%d\r\n"
                     "Authorization: Bearer %s\r\n"
                     "Accept: application/json\r\n"
                     "Connection: close\r\n"
                     "Content-Type: application/json; charset=utf-8\r\n"
                     "Content-Length: %zu\r\n\r\n%s",
                     app_port, app_token, sizeof body - 1, body);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)app_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* A send that writes less than the whole request counts as a failure. */
  int ok = connect(fd, (struct sockaddr*)&address, sizeof address) == 0 &&
           send(fd, request, (size_t)len, MSG_NOSIGNAL) == len;
  char reply[4096];
  size_t got = 0;
  /* Reads until the app closes, the buffer is full, or a read error happens; only the status line
     is examined afterwards. */
  while (ok && got < sizeof reply - 1) {
    ssize_t r = read(fd, reply + got, sizeof reply - 1 - got);
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  reply[got] = '\0';
  return ok && strncmp(reply, "HTTP/1.1 2", 10) == 0;
}

/* Runs either on its own thread or, when no thread could be made, directly on the main thread. It
   never frees c; its caller does. */
static void* run_call(void* arg) {
  struct call* c = arg;
  char line[256];
  if (notify_app()) {
    snprintf(line, sizeof line,
             "{\"id\":%s,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Shown on the "
             "island.\",\"type\":\"text\"}]}}\n",
             c->id);
  } else {
    snprintf(line, sizeof line,
             "{\"id\":%s,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"The app did "
             "not answer.\",\"type\":\"text\"}],\"isError\":true}}\n",
             c->id);
  }
  answer(line);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: c_thread_server local-api.json\n");
    return 2;
  }
  char settings[4096];
  FILE* f = fopen(argv[1], "r");
  if (f == NULL) {
    perror(argv[1]);
    return 1;
  }
  size_t n = fread(settings, 1, sizeof settings - 1, f);
  fclose(f);
  settings[n] = '\0';
  const char* port_text = value_of(settings, "port");
  const char* token_text = value_of(settings, "token");
  /* Exits with 1 and no message when the port or quoted token is missing. */
  if (port_text == NULL || token_text == NULL || *token_text != '"') return 1;
  app_port = atoi(port_text);
  /* app_token is static and starts zeroed, and the loop stops one byte short of its size, so a
     terminator always remains. */
  size_t t = 0;
  for (const char* p = token_text + 1; *p != '"' && *p != '\0' && t < sizeof app_token - 1; ++p) {
    app_token[t++] = *p;
  }

  static char line[1 << 16];
  char id[64];
  char out[512];
  struct call* calls = NULL;
  while (fgets(line, sizeof line, stdin) != NULL) {
    /* Notifications such as notifications/initialized carry no id and are dropped here. */
    if (!raw_id(line, id, sizeof id)) continue;
    if (strstr(line, "\"method\":\"ping\"") != NULL) {
      snprintf(out, sizeof out, "{\"id\":%s,\"jsonrpc\":\"2.0\",\"result\":{}}\n", id);
      answer(out);
    } else if (strstr(line, "\"method\":\"initialize\"") != NULL) {
      snprintf(out, sizeof out,
               "{\"id\":%s,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},"
               "\"protocolVersion\":\"2025-06-18\",\"serverInfo\":{\"name\":\"c-thread\","
               "\"version\":\"0.1.0\"}}}\n",
               id);
      answer(out);
    } else if (strstr(line, "\"method\":\"tools/call\"") != NULL) {
      struct call* c = calloc(1, sizeof *c);
      if (c == NULL) continue;
      /* Both buffers are 64 bytes, so the NUL terminator written by raw_id is copied too. */
      memcpy(c->id, id, sizeof c->id);
      /* If no thread can be made, the call runs inline. This blocks reading input until the app
         answers, and the call is freed here because it never joins the list. */
      if (pthread_create(&c->thread, NULL, run_call, c) != 0) {
        run_call(c);
        free(c);
        continue;
      }
      /* New calls go at the head, so threads are joined newest first. */
      c->next = calls;
      calls = c;
    }
  }
  /* At end of input, main waits for every call thread, so every answer is written before the
     process exits. */
  while (calls != NULL) {
    struct call* next = calls->next;
    pthread_join(calls->thread, NULL);
    free(calls);
    calls = next;
  }
  return 0;
}
