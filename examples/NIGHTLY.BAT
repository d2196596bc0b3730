@ECHO OFF
REM NIGHTLY.BAT: add the new files of HUB and NODE2 to agenda DAILY
REM For a network share use PUSHD \\SERVER\SHARE\AGENDA instead of CD /D:
REM cmd takes no UNC path as its current directory, PUSHD maps a drive.
CD /D C:\BBS\AGENDA || GOTO :NODIR
SET FAILED=0
CALL :ONE HUB
CALL :ONE NODE2
EXIT /B %FAILED%

:NODIR
ECHO NIGHTLY.BAT: cannot reach the agenda directory: nothing was run
EXIT /B 2

REM One BBS: no list is no failure; a failed run keeps its list for the next
REM night, under its name or as COMMIT.LST (a run that was cut short there;
REM the next run puts it back). A COMMIT.LST that was there before may hold
REM the list of any BBS: each run settles it first.
:ONE
SET TAKEN=0
IF EXIST COMMIT.LST SET TAKEN=1
IF NOT EXIST %1.DLR IF %TAKEN%==0 GOTO :EOF
2KLEN DAILY %1 >> NIGHTLY.LOG
IF %ERRORLEVEL% EQU 0 GOTO :EOF
IF EXIST %1.DLR GOTO :KEPT
IF %TAKEN%==0 IF EXIST COMMIT.LST GOTO :KEPT
GOTO :EOF
:KEPT
ECHO 2klen failed for %1: see NIGHTLY.LOG; its list is kept for the next night
SET FAILED=1
GOTO :EOF
