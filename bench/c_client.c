/* The honest lower bound for a one-shot kavo command: a minimal dynamically linked C client that
 * makes the same request as `kavo health` (or, with --put ID, as `kavo activity update ID
 * --progress 0.5`; with --get PATH, a GET of that path) and nothing else: read port and token
 * from local-api.json with an ad-hoc scan, connect to 127.0.0.1, send the same request bytes,
 * read until the app closes, print the body.
 *
 *   c_client [--put ID | --get PATH] [--print-request] [--repeat N] local-api.json
 *
 * --print-request writes the request bytes to standard output instead of sending them, so that
 * bench/run can check they match kavo's byte for byte. --repeat N makes the whole request (the
 * settings read included) N times in this one process and prints, instead of the body, one JSON
 * object with the time each took in microseconds. Exit 0 on a 2xx reply, 1 otherwise. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int fail(const char* what) {
  perror(what);
  return 1;
}

/* The text right after "key": with white space skipped, or NULL. */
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

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* One whole request as the one-shot command makes it. The body goes to standard output when
 * print_body is set. */
static int one_request(const char* settings_path, const char* put_id, const char* get_path,
                       int print_request, int print_body) {
  char settings[4096];
  FILE* f = fopen(settings_path, "r");
  if (f == NULL) return fail(settings_path);
  size_t n = fread(settings, 1, sizeof settings - 1, f);
  fclose(f);
  settings[n] = '\0';

  const char* port_text = value_of(settings, "port");
  const char* token_text = value_of(settings, "token");
  if (port_text == NULL || token_text == NULL || *token_text != '"') {
    fprintf(stderr, "no port or token in %s\n", settings_path);
    return 1;
  }
  int port = atoi(port_text);
  char token[256];
  size_t t = 0;
  for (const char* p = token_text + 1; *p != '"' && *p != '\0' && t < sizeof token - 1; ++p) {
    token[t++] = *p;
  }
  token[t] = '\0';

  char request[1024];
  int len;
  if (put_id == NULL) {
    len = snprintf(request, sizeof request,
                   "GET %s HTTP/1.1\r\n"
                   "Host: 127.0.0.1:%d\r\n"
                   "Authorization: Bearer %s\r\n"
                   "Accept: application/json\r\n"
                   "Connection: close\r\n"
                   "Content-Length: 0\r\n\r\n",
                   get_path, port, token);
  } else {
    static const char body[] = "{\"progress\":0.5}";
    len = snprintf(request, sizeof request,
                   "PUT /v1/activities/%s HTTP/1.1\r\n"
                   "Host: 127.0.0.1:%d\r\n"
                   "Authorization: Bearer %s\r\n"
                   "Accept: application/json\r\n"
                   "Connection: close\r\n"
                   "Content-Type: application/json; charset=utf-8\r\n"
                   "Content-Length: %zu\r\n\r\n%s",
                   put_id, port, token, sizeof body - 1, body);
  }
  if (len <= 0 || (size_t)len >= sizeof request) {
    fprintf(stderr, "request too long\n");
    return 1;
  }
  if (print_request) {
    fwrite(request, 1, (size_t)len, stdout);
    return 0;
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return fail("connect");
  for (int sent = 0; sent < len;) {
    ssize_t w = send(fd, request + sent, (size_t)(len - sent), MSG_NOSIGNAL);
    if (w <= 0) return fail("send");
    sent += (int)w;
  }

  static char reply[65536];
  size_t got = 0;
  for (;;) {
    if (got == sizeof reply - 1) break;
    ssize_t r = read(fd, reply + got, sizeof reply - 1 - got);
    if (r < 0) return fail("read");
    if (r == 0) break;
    got += (size_t)r;
  }
  close(fd);
  reply[got] = '\0';

  const char* body = strstr(reply, "\r\n\r\n");
  if (strncmp(reply, "HTTP/1.1 2", 10) != 0 || body == NULL) {
    fprintf(stderr, "unexpected reply\n");
    return 1;
  }
  if (print_body) {
    body += 4;
    fwrite(body, 1, got - (size_t)(body - reply), stdout);
    fputc('\n', stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* put_id = NULL;
  const char* get_path = "/v1/health";
  int print_request = 0;
  long repeat = 0;
  int i = 1;
  for (; i < argc - 1; ++i) {
    if (strcmp(argv[i], "--put") == 0 && i + 1 < argc - 1) {
      put_id = argv[++i];
    } else if (strcmp(argv[i], "--get") == 0 && i + 1 < argc - 1) {
      get_path = argv[++i];
    } else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc - 1) {
      repeat = atol(argv[++i]);
    } else if (strcmp(argv[i], "--print-request") == 0) {
      print_request = 1;
    } else {
      break;
    }
  }
  if (i != argc - 1) {
    fprintf(stderr,
            "usage: c_client [--put ID | --get PATH] [--print-request] [--repeat N] "
            "local-api.json\n");
    return 2;
  }
  if (repeat <= 0) return one_request(argv[i], put_id, get_path, print_request, put_id == NULL);

  double* took = calloc((size_t)repeat, sizeof *took);
  if (took == NULL) return fail("calloc");
  for (long k = 0; k < repeat; ++k) {
    double t0 = now_us();
    if (one_request(argv[i], put_id, get_path, 0, 0) != 0) return 1;
    took[k] = now_us() - t0;
  }
  qsort(took, (size_t)repeat, sizeof *took, compare_doubles);
  double sum = 0;
  for (long k = 0; k < repeat; ++k) sum += took[k];
  printf(
      "{\"requests\":%ld,\"latency_us\":{\"n\":%ld,\"median\":%.6g,\"mean\":%.6g,\"min\":%.6g,"
      "\"max\":%.6g,\"p90\":%.6g}}\n",
      repeat, repeat, took[repeat / 2], sum / (double)repeat, took[0], took[repeat - 1],
      took[(long)(0.9 * (double)(repeat - 1))]);
  return 0;
}
