// Drives the 1.x IDE's own code (its core jar, as Debian installs it) over a board package:
//   discover <hardware folder> <vendor> <arch>
//       loads the platform the way the IDE does and starts the IDE's discovery manager over it;
//       prints "discoverer <name> <argv...>" for every pluggable discovery it started, then
//       "ports <n>" followed by one "port <address>|<label>|<protocol>" line per port each time
//       the list of ports changes. Runs until it is ended; the IDE's own shutdown hook then
//       stops the discoveries it started.
//   upload <hardware folder> <vendor> <arch> <board> <key=value>...
//       forms the upload command line of the board's upload tool as the IDE's uploader does
//       (platform, board and tool settings, then the given values), splits it with the IDE's
//       own splitter, prints "argv <arg>" lines, runs it, relays its output and prints
//       "exit <status>".
//   recipe <hardware folder> <vendor> <arch> <key>
//       prints the platform's recipe under key as the IDE reads it (this system's variant of
//       the key, placeholders filled, split): one "argv <arg>" line each.
import cc.arduino.packages.BoardPort;
import cc.arduino.packages.Discovery;
import cc.arduino.packages.DiscoveryManager;
import cc.arduino.packages.discoverers.PluggableDiscovery;
import processing.app.debug.LegacyTargetPackage;
import processing.app.debug.LegacyTargetPlatform;
import processing.app.debug.TargetPackage;
import processing.app.debug.TargetPlatform;
import processing.app.helpers.PreferencesMap;
import processing.app.helpers.StringReplacer;

import java.io.File;
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

public class IdeHarness {
    static Map<String, TargetPackage> load(String hardware, String vendor, String arch) throws Exception {
        LegacyTargetPackage pkg = new LegacyTargetPackage(vendor);
        File folder = new File(new File(hardware, vendor), arch);
        pkg.getPlatforms().put(arch, new LegacyTargetPlatform(arch, folder, pkg));
        Map<String, TargetPackage> packages = new HashMap<>();
        packages.put(vendor, pkg);
        return packages;
    }

    static void discover(String[] a) throws Exception {
        DiscoveryManager manager = new DiscoveryManager(load(a[1], a[2], a[3]));
        Field f = DiscoveryManager.class.getDeclaredField("discoverers");
        f.setAccessible(true);
        for (Object d : (List<?>) f.get(manager)) {
            if (!(d instanceof PluggableDiscovery)) continue;
            Field cmd = PluggableDiscovery.class.getDeclaredField("cmd");
            cmd.setAccessible(true);
            System.out.println("discoverer " + d + " " + String.join(" ", (String[]) cmd.get(d)));
        }
        System.out.flush();
        String last = null;
        for (;;) {
            StringBuilder now = new StringBuilder();
            List<BoardPort> ports = new ArrayList<>();
            for (BoardPort p : manager.discovery())
                if ("Quibex".equals(p.getProtocol())) ports.add(p);
            now.append("ports ").append(ports.size()).append('\n');
            for (BoardPort p : ports)
                now.append("port ").append(p.getAddress()).append('|').append(p.getLabel()).append('|')
                   .append(p.getProtocol()).append('\n');
            if (!now.toString().equals(last)) {
                System.out.print(now);
                System.out.flush();
                last = now.toString();
            }
            Thread.sleep(20);
        }
    }

    static void upload(String[] a) throws Exception {
        TargetPlatform platform = load(a[1], a[2], a[3]).get(a[2]).get(a[3]);
        PreferencesMap prefs = new PreferencesMap(platform.getPreferences());
        prefs.put("runtime.platform.path", platform.getFolder().getAbsolutePath());
        prefs.put("runtime.hardware.path", platform.getFolder().getParentFile().getAbsolutePath());
        prefs.putAll(platform.getBoard(a[4]).getPreferences());
        PreferencesMap given = new PreferencesMap();
        for (int i = 5; i < a.length; i++) {
            int eq = a[i].indexOf('=');
            given.put(a[i].substring(0, eq), a[i].substring(eq + 1));
        }
        // A pluggable-discovery IDE picks the tool named for the port's protocol, if any.
        String tool = prefs.getOrExcept("upload.tool");
        String protocol = given.get("upload.port.protocol");
        if (protocol != null && prefs.containsKey("upload.tool." + protocol)) tool = prefs.get("upload.tool." + protocol);
        prefs.putAll(platform.getTool(tool));
        prefs.putAll(given);
        String verbose = prefs.getBoolean("upload.verbose") ? "upload.params.verbose" : "upload.params.quiet";
        prefs.put("upload.verbose", prefs.getOrExcept(verbose));
        String[] argv = StringReplacer.formatAndSplit(prefs.getOrExcept("upload.pattern"), prefs);
        for (String arg : argv) System.out.println("argv " + arg);
        System.out.flush();
        Process p = new ProcessBuilder(argv).inheritIO().start();
        System.out.println("exit " + p.waitFor());
    }

    static void recipe(String[] a) throws Exception {
        TargetPlatform platform = load(a[1], a[2], a[3]).get(a[2]).get(a[3]);
        PreferencesMap prefs = new PreferencesMap(platform.getPreferences());
        prefs.put("runtime.platform.path", platform.getFolder().getAbsolutePath());
        for (String arg : StringReplacer.formatAndSplit(prefs.getOrExcept(a[4]), prefs))
            System.out.println("argv " + arg);
    }

    public static void main(String[] a) throws Exception {
        if (a.length >= 4 && a[0].equals("discover")) discover(a);
        else if (a.length >= 5 && a[0].equals("upload")) upload(a);
        else if (a.length >= 5 && a[0].equals("recipe")) recipe(a);
        else {
            System.err.println("usage: IdeHarness discover <hardware> <vendor> <arch> | upload <hardware> <vendor> <arch> <board> <key=value>... | recipe <hardware> <vendor> <arch> <key>");
            System.exit(2);
        }
    }
}
