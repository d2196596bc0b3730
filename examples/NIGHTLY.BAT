@ECHO OFF
REM NIGHTLY.BAT: add the new files of HUB and NODE2 to agenda DAILY
CD /D C:\BBS\AGENDA
SET FAILED=0
CALL :ONE HUB
CALL :ONE NODE2
EXIT /B %FAILED%

REM One BBS: no list is no failure; a failed run keeps the list for the next night.
REM COMMIT*.LST are lists a run took: the next run reads them again, then goes on.
:ONE
IF NOT EXIST %1.DLR IF NOT EXIST COMMIT*.LST GOTO :EOF
2KLEN DAILY %1 >> NIGHTLY.LOG
IF %ERRORLEVEL% NEQ 0 (
  ECHO 2klen failed for %1: see NIGHTLY.LOG; %1.DLR is kept for the next night
  SET FAILED=1
)
GOTO :EOF
