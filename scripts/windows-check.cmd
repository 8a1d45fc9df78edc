@echo off
rem A few minutes' check of the Quibex board tools on this machine, with one board plugged in
rem and the IDE closed: runs quibex_check.exe beside it (see the README of the tools).
"%~dp0quibex_check.exe" "-tools=%~dp0."
set status=%errorlevel%
pause
exit /b %status%
