/* The interface between the program and an outside web-server module: a
 * shared library beside the program, named after it with "WebServ.so"
 * appended ("QuorvantaCLWebServ.so" beside "QuorvantaCL"). The
 * program loads it only when the file and its folder belong to root or to
 * the program's user and no one else may write them.
 *
 * The module exports three functions with C linkage:
 *   const QVWebChar* WEB_StartWebServer(void);   status text for the console
 *   void WEB_StopWebServer(void);
 *   void WEB_SetCallbacks(the sixteen callbacks below, in this order);
 * A module without all three is loaded but not used.
 *
 * Texts are null-terminated UTF-16; every text the host returns is owned by
 * the host and stays valid in the calling thread until that thread's next
 * call of a callback that returns the same kind of text. Booleans are one
 * byte, integers 32-bit. No callback lets an error through: failures come
 * back as texts, null or false. */
#ifndef QV_WEB_MODULE_INTERFACE_H
#define QV_WEB_MODULE_INTERFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

typedef char16_t QVWebChar;

/* The profile image of LoadProfile, SaveProfile and FreeProfile: this
 * program's stored settings of one profile. Its inside is the host's; a
 * module passes the size, keeps the image until FreeProfile and never
 * writes the texts it refers to. */
#define QV_WEB_PROFILE_IMAGE_SIZE 3504
/* The program settings image of Get/SetProgramSettings: the program's
 * settings record, its texts (addresses of null-terminated UTF-16) valid
 * until the calling thread's next GetProgramSettings; SetProgramSettings
 * copies every text it refers to. */
#define QV_WEB_SETTINGS_IMAGE_SIZE 476

#pragma pack(push, 1)
/* One row of the profile list. The pointers point at texts the host keeps
 * in the internal fields, which belong to the host. */
typedef struct TProfileListRec {
  const QVWebChar* ProfileName;
  const QVWebChar* GroupName;
  const QVWebChar* ProfileNameInGroup;
  const QVWebChar* LastRun;
  const QVWebChar* NextRun;
  const QVWebChar* LastResultOrProgress;
  const QVWebChar* LeftPath;
  const QVWebChar* RightPath;
  bool LeftToRight;   /* always false */
  bool RightToLeft;   /* always false */
  bool ExactMirror;   /* always false */
  bool MoveFilesMode; /* always false */
  bool isRunning;
  bool isDisabled;
  const QVWebChar* CopyingDirectionSimpleTextArrow;
  void* internalProfileName;
  void* internalGroupName;
  void* internalProfileNameInGroup;
  void* internalLastRun;
  void* internalNextRun;
  void* internalLastResultOrProgress;
  void* internalLeftPath;
  void* internalRightPath;
  void* internalCopyingDirectionSimpleTextArrow;
} TProfileListRec;
#pragma pack(pop)

/* A page of rows as WholeProfileList and ProfileListPage return it. */
typedef struct TProfileListArray {
  const TProfileListRec* Rows;
  int32_t Count;
} TProfileListArray;

typedef const char* (*QVWeb_ExportProfilesXml)(const QVWebChar* ProfileName, int32_t Unused);
typedef bool (*QVWeb_DeleteProfile)(const QVWebChar* ProfileName);
typedef const QVWebChar* (*QVWeb_UnimplementedQuery)(void);
typedef TProfileListArray* (*QVWeb_WholeProfileList)(int32_t Unused);
typedef const QVWebChar* (*QVWeb_LoadProfile)(const QVWebChar* ProfileName, void* Image,
                                              int32_t Size);
typedef const QVWebChar* (*QVWeb_SaveProfile)(void* Image);
typedef const QVWebChar* (*QVWeb_FreeProfile)(void* Image);
typedef bool (*QVWeb_RunProfile)(const QVWebChar* ProfileName);
typedef TProfileListArray* (*QVWeb_ProfileListPage)(int32_t Unused, int32_t FirstRow,
                                                    int32_t LastRow);
typedef const QVWebChar* (*QVWeb_ProgressJson)(const QVWebChar* CommaNames);
typedef bool (*QVWeb_StopProfile)(const QVWebChar* ProfileName);
typedef int32_t (*QVWeb_ProfileCount)(int32_t Unused);
typedef bool (*QVWeb_GetProgramSettings)(void* Image, int32_t Size);
typedef bool (*QVWeb_SetProgramSettings)(void* Image, int32_t Size);
typedef const QVWebChar* (*QVWeb_SchedulerStatus)(uint8_t* Running);
typedef const QVWebChar* (*QVWeb_SchedulerCommand)(const QVWebChar* Command);

typedef const QVWebChar* (*QVWeb_StartWebServer)(void);
typedef void (*QVWeb_StopWebServer)(void);
typedef void (*QVWeb_SetCallbacks)(QVWeb_ExportProfilesXml, QVWeb_DeleteProfile,
                                   QVWeb_UnimplementedQuery, QVWeb_WholeProfileList,
                                   QVWeb_LoadProfile, QVWeb_SaveProfile, QVWeb_FreeProfile,
                                   QVWeb_RunProfile, QVWeb_ProfileListPage, QVWeb_ProgressJson,
                                   QVWeb_StopProfile, QVWeb_ProfileCount, QVWeb_GetProgramSettings,
                                   QVWeb_SetProgramSettings, QVWeb_SchedulerStatus,
                                   QVWeb_SchedulerCommand);

#ifdef __cplusplus
static_assert(sizeof(TProfileListRec) == 150, "TProfileListRec is 150 bytes");
static_assert(offsetof(TProfileListRec, LeftToRight) == 64, "flags follow the eight texts");
static_assert(offsetof(TProfileListRec, CopyingDirectionSimpleTextArrow) == 70, "arrow at 70");
static_assert(offsetof(TProfileListRec, internalProfileName) == 78, "owners from 78");
#else
_Static_assert(sizeof(TProfileListRec) == 150, "TProfileListRec is 150 bytes");
#endif

#endif
