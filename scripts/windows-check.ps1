# windows-check.ps1 - a five-minute check of the Quibex board tools on a Windows machine with
# one Quibex board plugged in and the IDE closed: list mode, discovery (with one unplug and
# replug), the serial monitor, and a reboot through the Quibex Loader. Every step says what it
# expects and what it saw; everything also goes into a report file whose path is printed at
# the end. Run it from the folder of the programs (windows-check.cmd does that), or pass
# -Tools <folder>.
param([string]$Tools = $PSScriptRoot)

$ErrorActionPreference = 'Stop'
if ($PSVersionTable.PSVersion.Major -lt 3) { Write-Host 'This check needs PowerShell 3 or later.'; exit 1 }
$work = Join-Path $env:TEMP ('quibex-check-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
New-Item -ItemType Directory -Path $work | Out-Null
$report = Join-Path $work 'report.txt'
$results = New-Object System.Collections.ArrayList

function Say([string]$text) {
    Write-Host $text
    Add-Content -Path $report -Value $text
}

function Step([string]$name, [string]$expect) {
    Say ''
    Say "== $name"
    Say "expect: $expect"
}

function Saw([string]$what, $text) {
    $lines = @("$text" -split "`r?`n" | Where-Object { $_ -ne '' })
    if ($lines.Count -eq 0) { Say "saw ($what): nothing"; return }
    Say "saw ($what):"
    foreach ($l in $lines) { Say "    $l" }
}

function Verdict([string]$name, [string]$outcome, [string]$why) {
    if ($why) { Say "=> $outcome ($why)" } else { Say "=> $outcome" }
    [void]$results.Add(('{0,-6} {1}' -f $outcome, $name))
}

# Runs one program of the tools folder for at most $seconds (it is stopped then, by its own
# process id), standard output and standard error into files. Standard input stays the
# console's. Returns what it wrote, its exit status and whether it ended by itself.
function Run-For([string]$exe, [string]$arguments, [int]$seconds, [scriptblock]$meanwhile) {
    $base = Join-Path $work ([IO.Path]::GetFileNameWithoutExtension($exe) + '-' + (Get-Random))
    $start = @{
        FilePath = (Join-Path $Tools $exe); NoNewWindow = $true; PassThru = $true
        RedirectStandardOutput = "$base.out"; RedirectStandardError = "$base.err"
    }
    if ($arguments) { $start.ArgumentList = $arguments }
    $p = Start-Process @start
    $null = $p.Handle  # kept, so that ExitCode is known after the process ends
    if ($meanwhile) { & $meanwhile }
    $ended = $p.WaitForExit($seconds * 1000)
    if (-not $ended) {
        try { Stop-Process -Id $p.Id -Force } catch { }  # it may have ended just now
        $p.WaitForExit()
    }
    [pscustomobject]@{
        Out = [IO.File]::ReadAllText("$base.out"); Err = [IO.File]::ReadAllText("$base.err")
        Exit = $p.ExitCode; Ended = $ended
    }
}

function Board-Lines {
    $r = Run-For 'quibex_ports.exe' '-L' 30
    [pscustomobject]@{ Run = $r; Lines = @($r.Out -split "`r?`n" | Where-Object { $_ -ne '' }) }
}

Say "Quibex board tools check, $(Get-Date -Format 'yyyy-MM-dd HH:mm:ss'), tools folder $Tools"
Say "Windows $([Environment]::OSVersion.Version), PowerShell $($PSVersionTable.PSVersion)"
foreach ($exe in 'quibex_ports.exe', 'quibex_serialmon.exe', 'quibex_reboot.exe', 'quibex_post_compile.exe') {
    if (-not (Test-Path (Join-Path $Tools $exe))) { Say "missing: $exe in $Tools"; exit 1 }
}

# 1. List mode.
Step 'list mode: quibex_ports -L' 'one line "<USB location> <label>" for the one board, the location starting with "usb:"; exit status 0'
$list = Board-Lines
Saw 'standard output' $list.Run.Out
Saw 'standard error' $list.Run.Err
Say "saw: exit status $($list.Run.Exit)"
$location = $null
if ($list.Lines.Count -eq 1 -and $list.Lines[0] -match '^(usb:\S+) ') { $location = $Matches[1] }
if ($list.Run.Ended -and $list.Run.Exit -eq 0 -and $location) {
    Verdict 'list mode' 'PASS'
    Say "the board's location: $location"
} elseif ($list.Lines.Count -eq 0) {
    Verdict 'list mode' 'FAIL' 'no board listed: is it plugged in and running a sketch?'
} else {
    Verdict 'list mode' 'FAIL' "$($list.Lines.Count) lines, exit status $($list.Run.Exit)"
}
if (-not $location) {
    Say ''
    Say 'The other steps need the board''s location: plug in exactly one board and run the check again.'
    Say "report: $report"
    exit 1
}

# 2. Discovery, with one unplug and replug.
Step 'discovery: quibex_ports -J2' "an ""add"" document for $location at once; after you unplug and replug the board, ""remove"" and ""add"" for the same location"
$disc = Run-For 'quibex_ports.exe' '-J2' 8 {
    Start-Sleep -Seconds 3
    Read-Host 'Unplug the board, wait two seconds, plug it back in, then press Enter' | Out-Null
}
$events = @([regex]::Matches($disc.Out, '"eventType": "(add|remove)",\s*"port": \{\s*"address": "([^"]*)"') |
    ForEach-Object { "$($_.Groups[1].Value) $($_.Groups[2].Value)" })
Saw 'events' ($events -join "`n")
Saw 'standard error' $disc.Err
$mine = @($events | Where-Object { $_ -like "* $location" } | ForEach-Object { ($_ -split ' ')[0] })
if (($mine -join ',') -like 'add*remove,add*') { Verdict 'discovery' 'PASS' }
elseif ($mine.Count -ge 1 -and $mine[0] -eq 'add') { Verdict 'discovery' 'FAIL' "no remove and add after the replug: $($mine -join ', ')" }
else { Verdict 'discovery' 'FAIL' 'no add document for the board' }
Start-Sleep -Seconds 2

# 3. The serial monitor.
Step "serial monitor: quibex_serialmon $location" 'on standard error "Opened <port> <type>"; whatever the sketch prints arrives on standard output; the monitor keeps running (it is stopped after 10 s)'
Say 'If the sketch reads serial input, type a line now: it goes to the board.'
$mon = Run-For 'quibex_serialmon.exe' $location 10
Saw 'standard error' $mon.Err
$bytes = $mon.Out.Length
$shown = if ($bytes -gt 300) { $mon.Out.Substring(0, 300) + ' ...' } else { $mon.Out }
Say "saw: $bytes characters on standard output"
Saw 'standard output (start)' $shown
if (-not $mon.Ended -and $mon.Err -match '(?m)^Opened ') { Verdict 'serial monitor' 'PASS' }
elseif ($mon.Ended) { Verdict 'serial monitor' 'FAIL' "it ended by itself with status $($mon.Exit)" }
else { Verdict 'serial monitor' 'FAIL' 'the port was not opened' }

# 4. A reboot through the Loader.
Step "reboot: quibex_reboot -v -port=$location -portprotocol=Quibex" 'the Quibex Loader running (start quibex.exe first); exit status 0: the board restarted into its bootloader and the Loader saw it come online; then the board is listed at the same location again once the Loader has programmed it or it has been reset'
$loader = $null
foreach ($port in 3149, 25981, 6837) {
    if ($loader) { break }
    try { $c = New-Object Net.Sockets.TcpClient('127.0.0.1', $port); $c.Close(); $loader = $port } catch { }
}
Say "saw: a Loader listening on 127.0.0.1: $(if ($loader) { "port $loader" } else { 'none (ports 3149, 25981, 6837)' })"
if (-not $loader) {
    Verdict 'reboot' 'SKIP' 'no Quibex Loader answers: start it and run the check again'
} else {
    $reb = Run-For 'quibex_reboot.exe' "-v `"-port=$location`" -portprotocol=Quibex" 60
    Saw 'standard error' $reb.Err
    Say "saw: exit status $($reb.Exit)$(if (-not $reb.Ended) { ' (stopped after 60 s)' })"
    $back = $null
    for ($i = 0; $i -lt 10 -and -not $back; $i++) {
        Start-Sleep -Seconds 2
        $back = (Board-Lines).Lines | Where-Object { $_ -like "$location *" }
    }
    Saw 'the board afterwards (quibex_ports -L)' $(if ($back) { $back -join "`n" } else { 'not listed within 20 s' })
    if ($reb.Ended -and $reb.Exit -eq 0) { Verdict 'reboot' 'PASS' }
    else { Verdict 'reboot' 'FAIL' "exit status $($reb.Exit)" }
}

Say ''
Say '== summary'
foreach ($r in $results) { Say $r }
Say "report: $report (send it along with any question)"
if ($results | Where-Object { $_ -like 'FAIL*' }) { exit 1 }
exit 0
