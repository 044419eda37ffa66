/* The tests' own web-server module: serves small pages on 127.0.0.1 (a free
 * port, named in its start text) from the host's callbacks:
 *   GET /            the profile list and the count, as HTML
 *   GET /page?F-L    the names of rows F to L, one a line
 *   GET /load?S-NAME the answer of LoadProfile with an image of S bytes, then
 *                    that of FreeProfile on it
 *   GET /freewrong?NAME  FreeProfile on another image than the loaded one,
 *                    then on the loaded one
 *   GET /save?NAME   LoadProfile, SaveProfile and FreeProfile on one image;
 *                    "/save?" alone saves an image that was never loaded
 *   GET /settings?N  the program settings got, KeepMaxLogs (at 52) set to N
 *                    and the settings set; then a get with a short image
 * Names are ASCII. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WebModuleInterface.h"

/* A single background thread answers small HTTP requests on the loopback address by calling back
   into the host and writing the results as text. The host hands over its function pointers first,
   then starts the server; the thread reads one request at a time, picks a routine by path prefix
   and sends back what that routine appended to one shared buffer. Routines that work on a profile
   build a memory image, pass it through the host's callbacks and record each answer under a label
   such as "load=". Stopping raises a flag the thread polls, then waits for it to end. */
#define EXPORT __attribute__((visibility("default")))

static QVWeb_WholeProfileList WholeList;
static QVWeb_ProfileListPage ListPage;
static QVWeb_ProfileCount Count;
static QVWeb_LoadProfile Load;
static QVWeb_FreeProfile Free;
static QVWeb_SaveProfile SaveP;
static QVWeb_GetProgramSettings GetSettingsP;
static QVWeb_SetProgramSettings SetSettingsP;
/* -1 means nothing is listening, which makes a stop before a start, or a second stop, do nothing. */
static int Listener = -1;
static pthread_t Server;
static atomic_int Stopping;
/* Static because the start function returns a pointer to it, which has to stay valid after the
   call. */
static QVWebChar StartText[64];

/* Room counts characters including the terminator, so 64 keeps at most 63. The cast through
   unsigned char stops a byte such as 0xE9 from being sign-extended to 0xFFE9. */
static void ToUtf16(const char* S, QVWebChar* Out, size_t Room) {
  size_t i = 0;
  for (; S[i] && i + 1 < Room; ++i)
    Out[i] = (QVWebChar)(unsigned char)S[i];
  Out[i] = 0;
}

/* Out must already hold a terminated string, as the text goes after it. A null T adds nothing, a
   unit of 128 or more becomes '?', and text beyond Room is dropped. */
static void Append(char* Out, size_t Room, const QVWebChar* T) {
  size_t L = strlen(Out);
  for (; T && *T && L + 1 < Room; ++T)
    Out[L++] = *T < 128 ? (char)*T : '?';
  Out[L] = 0;
}

static void AppendA(char* Out, size_t Room, const char* T) {
  size_t L = strlen(Out);
  snprintf(Out + L, Room - L, "%s", T);
}

/* For "100-P01", atoi stops at the dash and gives 100, and the name is what follows the first
   dash, so a name may hold dashes itself. */
static void LoadAndFree(const char* Arg, char* Out, size_t Room) {
  int Size = atoi(Arg);
  const char* Name = strchr(Arg, '-');
  QVWebChar W[256];
  ToUtf16(Name ? Name + 1 : "", W, 256);
  /* A size of zero or less still gets a one-byte buffer, while Load is told the size as it was
     asked for. */
  void* Image = calloc(1, Size > 0 ? (size_t)Size : 1);
  AppendA(Out, Room, "load=");
  Append(Out, Room, Load(W, Image, Size));
  AppendA(Out, Room, ";free=");
  Append(Out, Room, Free(Image));
  free(Image);
}

static void FreeWrong(const char* Name, char* Out, size_t Room) {
  QVWebChar W[256];
  ToUtf16(Name, W, 256);
  void* Image = calloc(1, QV_WEB_PROFILE_IMAGE_SIZE);
  /* Serves only as an address that differs from the loaded image's. */
  char Other[QV_WEB_PROFILE_IMAGE_SIZE];
  AppendA(Out, Room, "load=");
  Append(Out, Room, Load(W, Image, QV_WEB_PROFILE_IMAGE_SIZE));
  AppendA(Out, Room, ";wrong=");
  Append(Out, Room, Free(Other));
  AppendA(Out, Room, ";right=");
  Append(Out, Room, Free(Image));
  AppendA(Out, Room, ";again=");
  /* The host is asked to free the same image twice; the memory itself stays allocated until free()
     below, so the pointer is still valid here. */
  Append(Out, Room, Free(Image));
  free(Image);
}

static void LoadSaveFree(const char* Name, char* Out, size_t Room) {
  QVWebChar W[256];
  ToUtf16(Name, W, 256);
  void* Image = calloc(1, QV_WEB_PROFILE_IMAGE_SIZE);
  /* With an empty name both Load and Free are skipped, so SaveP gets an all-zero image and the
     reply holds "save=" alone. */
  if (*Name) {
    AppendA(Out, Room, "load=");
    Append(Out, Room, Load(W, Image, QV_WEB_PROFILE_IMAGE_SIZE));
    AppendA(Out, Room, ";");
  }
  AppendA(Out, Room, "save=");
  Append(Out, Room, SaveP(Image));
  if (*Name) {
    AppendA(Out, Room, ";free=");
    Append(Out, Room, Free(Image));
  }
  free(Image);
}

static void Settings(int KeepMaxLogs, char* Out, size_t Room) {
  unsigned char Image[QV_WEB_SETTINGS_IMAGE_SIZE];
  char T[64];
  const bool Got = GetSettingsP(Image, QV_WEB_SETTINGS_IMAGE_SIZE);
  int32_t Was;
  /* The old value is copied out before the new one overwrites the same four bytes; memcpy avoids a
     misaligned access into the byte array. */
  memcpy(&Was, Image + 52, sizeof Was);
  memcpy(Image + 52, &KeepMaxLogs, sizeof KeepMaxLogs);
  const bool Set = SetSettingsP(Image, QV_WEB_SETTINGS_IMAGE_SIZE);
  const bool Short = GetSettingsP(Image, QV_WEB_SETTINGS_IMAGE_SIZE - 1);
  snprintf(T, sizeof T, "get=%d;was=%d;set=%d;short=%d", Got, (int)Was, Set, Short);
  AppendA(Out, Room, T);
}

static void Page(const char* Path, char* Out, size_t Room) {
  if (strncmp(Path, "/page?", 6) == 0) {
    int First = atoi(Path + 6);
    const char* Dash = strchr(Path + 6, '-');
    /* "2-4" asks for rows 2 to 4; without a dash the first row is also the last, so "3" gives one
       row. */
    const TProfileListArray* A = ListPage(0, First, Dash ? atoi(Dash + 1) : First);
    for (int i = 0; A && i < A->Count; ++i) {
      Append(Out, Room, A->Rows[i].ProfileName);
      AppendA(Out, Room, "\n");
    }
  } else if (strncmp(Path, "/load?", 6) == 0) {
    LoadAndFree(Path + 6, Out, Room);
  } else if (strncmp(Path, "/freewrong?", 11) == 0) {
    FreeWrong(Path + 11, Out, Room);
  } else if (strncmp(Path, "/save?", 6) == 0) {
    LoadSaveFree(Path + 6, Out, Room);
  } else if (strncmp(Path, "/settings?", 10) == 0) {
    Settings(atoi(Path + 10), Out, Room);
  } else {
    const TProfileListArray* A = WholeList(0);
    char N[32];
    snprintf(N, sizeof N, "%d", Count(0));
    AppendA(Out, Room, "<html><body><h1>Profiles: ");
    AppendA(Out, Room, N);
    AppendA(Out, Room, "</h1><ul>");
    for (int i = 0; A && i < A->Count; ++i) {
      AppendA(Out, Room, "<li>");
      Append(Out, Room, A->Rows[i].ProfileName);
      AppendA(Out, Room, " ");
      Append(Out, Room, A->Rows[i].CopyingDirectionSimpleTextArrow);
      AppendA(Out, Room, "</li>");
    }
    AppendA(Out, Room, "</ul></body></html>");
  }
}

static void Serve(int C) {
  char Req[2048];
  ssize_t N = recv(C, Req, sizeof Req - 1, 0);
  if (N <= 0) return;
  Req[N] = 0;
  /* Stays "/" when the request is not a GET, which leads to the profile list. The path ends at the
     first space, so names with spaces cannot be sent plainly. */
  char Path[1024] = "/";
  sscanf(Req, "GET %1023s", Path);
  /* Static and shared between calls, which works because one thread serves the connections in
     turn. It is emptied first since the append helpers continue from its current end. */
  static char Body[65536];
  Body[0] = 0;
  Page(Path, Body, sizeof Body);
  char Head[128];
  int H = snprintf(Head, sizeof Head,
                   "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n\r\n",
                   strlen(Body));
  /* MSG_NOSIGNAL turns a client that has hung up into a failed send instead of a SIGPIPE that
     would end the host process. */
  send(C, Head, (size_t)H, MSG_NOSIGNAL);
  send(C, Body, strlen(Body), MSG_NOSIGNAL);
}

static void* Accept(void* Unused) {
  (void)Unused;
  while (!atomic_load(&Stopping)) {
    struct pollfd P = {Listener, POLLIN, 0};
    /* The 100 ms limit brings the loop back to the Stopping test; a plain blocking accept would
       leave the stop waiting in pthread_join until another client came. */
    if (poll(&P, 1, 100) <= 0) continue;
    int C = accept(Listener, NULL, NULL);
    if (C < 0) continue;
    Serve(C);
    close(C);
  }
  return NULL;
}

EXPORT const QVWebChar* WEB_StartWebServer(void) {
  struct sockaddr_in A;
  memset(&A, 0, sizeof A);
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t L = sizeof A;
  /* The port in A is still zero, so bind lets the system choose a free one, and getsockname then
     writes the chosen port back into A for the start text. */
  if (Listener < 0 || bind(Listener, (struct sockaddr*)&A, sizeof A) != 0 ||
      listen(Listener, 16) != 0 || getsockname(Listener, (struct sockaddr*)&A, &L) != 0) {
    ToUtf16("Test module could not listen", StartText, 64);
    return StartText;
  }
  /* Cleared before the thread exists; after an earlier stop the flag is still 1 and the new thread
     would end at once. */
  atomic_store(&Stopping, 0);
  pthread_create(&Server, NULL, Accept, NULL);
  char T[64];
  snprintf(T, sizeof T, "Test module on 127.0.0.1:%d", ntohs(A.sin_port));
  ToUtf16(T, StartText, 64);
  return StartText;
}

EXPORT void WEB_StopWebServer(void) {
  if (Listener < 0) return;
  atomic_store(&Stopping, 1);
  /* The thread polls Listener, so it has to finish before the socket is closed. */
  pthread_join(Server, NULL);
  close(Listener);
  Listener = -1;
}

#ifndef QV_MODULE_WITHOUT_CALLBACKS
/* Call this before the server starts: the pointers are null until then, and the server thread
   reads them without a lock. */
EXPORT void WEB_SetCallbacks(QVWeb_ExportProfilesXml ExportXml, QVWeb_DeleteProfile Delete,
                             QVWeb_UnimplementedQuery Unimplemented, QVWeb_WholeProfileList Whole,
                             QVWeb_LoadProfile LoadP, QVWeb_SaveProfile Save,
                             QVWeb_FreeProfile FreeP, QVWeb_RunProfile Run,
                             QVWeb_ProfileListPage PageP, QVWeb_ProgressJson Progress,
                             QVWeb_StopProfile Stop, QVWeb_ProfileCount CountP,
                             QVWeb_GetProgramSettings GetSettings,
                             QVWeb_SetProgramSettings SetSettings, QVWeb_SchedulerStatus Status,
                             QVWeb_SchedulerCommand Command) {
  (void)ExportXml, (void)Delete, (void)Unimplemented, (void)Run, (void)Progress;
  (void)Stop, (void)Status, (void)Command;
  SaveP = Save;
  GetSettingsP = GetSettings;
  SetSettingsP = SetSettings;
  WholeList = Whole;
  Load = LoadP;
  Free = FreeP;
  ListPage = PageP;
  Count = CountP;
}
#endif
