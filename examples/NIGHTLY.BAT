@ECHO OFF
REM NIGHTLY.BAT: add the new files of HUB and NODE2 to agenda DAILY
SET AGENDA=C:\BBS\AGENDA
REM On a network share use PUSHD %AGENDA% instead of CD /D %AGENDA%, with
REM AGENDA=\\SERVER\SHARE\AGENDA: cmd takes no UNC path as its current
REM directory; PUSHD maps a drive letter to it.
IF NOT EXIST "%AGENDA%\AGEN40.DBF" GOTO :NODIR
CD /D "%AGENDA%"
IF NOT EXIST AGEN40.DBF GOTO :NODIR
SET FAILED=0
CALL :ONE HUB
CALL :ONE NODE2
EXIT /B %FAILED%

:NODIR
ECHO NIGHTLY.BAT: cannot reach the agenda files in %AGENDA%: nothing was run
EXIT /B 2

REM One BBS: no list is no failure; a failed run keeps its list for the next
REM night, under its name or as COMMIT*.LST (a list a run took; the next run
REM reads it again). A COMMIT*.LST that was there before the run may hold
REM the list of any BBS: each run reads it first.
:ONE
SET TAKEN=0
IF EXIST COMMIT*.LST SET TAKEN=1
IF NOT EXIST %1.DLR IF %TAKEN%==0 GOTO :EOF
2KLEN DAILY %1 >> NIGHTLY.LOG
IF %ERRORLEVEL% EQU 0 GOTO :EOF
IF EXIST %1.DLR GOTO :KEPT
IF %TAKEN%==0 IF EXIST COMMIT*.LST GOTO :KEPT
GOTO :EOF
:KEPT
ECHO 2klen failed for %1: see NIGHTLY.LOG; its list is kept for the next night
SET FAILED=1
GOTO :EOF
