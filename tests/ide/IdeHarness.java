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
//   boards-manager <index URL> <vendor> <arch> <version> <key>...
//       with the IDE's settings folder in user.home (run it with -Duser.home=<folder>): adds the
//       index URL as the Boards Manager's additional URL, updates the indexes, installs the
//       platform of that version with its tools through the IDE's own installer and prints
//       "platform <folder>", "tool <name> <folder>" for each tool it resolved, then each key's
//       recipe of the installed platform ("recipe <key>", "argv <arg>" lines, the tools' paths
//       filled in as the IDE fills them; a tool's key, tools.<tool>.<key>, with that tool's
//       settings). An install that fails prints "refused <reason>" and
//       exits 1.
import cc.arduino.packages.BoardPort;
import cc.arduino.packages.Discovery;
import cc.arduino.packages.DiscoveryManager;
import cc.arduino.packages.discoverers.PluggableDiscovery;
import cc.arduino.contributions.GPGDetachedSignatureVerifier;
import cc.arduino.contributions.NoopProgressListener;
import cc.arduino.contributions.packages.ContributedPlatform;
import cc.arduino.contributions.packages.ContributedTool;
import cc.arduino.contributions.packages.ContributionInstaller;
import processing.app.BaseNoGui;
import processing.app.PreferencesData;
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

    static void boardsManager(String[] a) throws Exception {
        BaseNoGui.initPlatform();
        BaseNoGui.getPlatform().init();
        PreferencesData.init(null);
        PreferencesData.set("boardsmanager.additional.urls", a[1]);
        BaseNoGui.initPackages();
        ContributionInstaller installer = new ContributionInstaller(BaseNoGui.getPlatform(), new GPGDetachedSignatureVerifier());
        installer.updateIndex(new NoopProgressListener());
        BaseNoGui.initPackages();
        ContributedPlatform wanted = BaseNoGui.indexer.getIndex().findPlatform(a[2], a[3], a[4]);
        if (wanted == null) {
            System.out.println("refused no platform " + a[2] + ":" + a[3] + " " + a[4] + " in the indexes");
            System.exit(1);
        }
        List<String> errors;
        try {
            errors = installer.install(wanted, new NoopProgressListener());
        } catch (Exception e) {
            System.out.println("refused " + e.getMessage());
            System.exit(1);
            return;
        }
        for (String e : errors) System.out.println("error " + e);
        BaseNoGui.initPackages();
        ContributedPlatform installed = BaseNoGui.indexer.getInstalled(a[2], a[3]);
        if (installed == null) {
            System.out.println("refused the platform is not installed afterwards");
            System.exit(1);
        }
        System.out.println("platform " + installed.getInstalledFolder());
        LegacyTargetPackage pkg = new LegacyTargetPackage(a[2]);
        LegacyTargetPlatform platform = new LegacyTargetPlatform(a[3], installed.getInstalledFolder(), pkg);
        PreferencesMap prefs = new PreferencesMap(platform.getPreferences());
        prefs.put("runtime.platform.path", installed.getInstalledFolder().getAbsolutePath());
        for (ContributedTool tool : installed.getResolvedTools()) {
            String folder = tool.getDownloadableContribution(BaseNoGui.getPlatform()) == null ? "none"
                : String.valueOf(tool.getInstalledFolder());
            System.out.println("tool " + tool.getName() + " " + folder);
            if (tool.getInstalledFolder() != null)
                prefs.put("runtime.tools." + tool.getName() + ".path", tool.getInstalledFolder().getAbsolutePath());
        }
        for (int i = 5; i < a.length; i++) {
            // A tool's key is read with that tool's settings merged in, as the uploader does.
            PreferencesMap keyPrefs = new PreferencesMap(prefs);
            String key = a[i];
            if (key.startsWith("tools.")) {
                String[] parts = key.split("\\.", 3);
                keyPrefs.putAll(platform.getTool(parts[1]));
                key = parts[2];
            }
            System.out.println("recipe " + a[i]);
            for (String arg : StringReplacer.formatAndSplit(keyPrefs.getOrExcept(key), keyPrefs))
                System.out.println("argv " + arg);
        }
        System.out.flush();
        System.exit(0);  // the IDE's network threads would keep it running
    }

    public static void main(String[] a) throws Exception {
        if (a.length >= 4 && a[0].equals("discover")) discover(a);
        else if (a.length >= 5 && a[0].equals("upload")) upload(a);
        else if (a.length >= 5 && a[0].equals("recipe")) recipe(a);
        else if (a.length >= 5 && a[0].equals("boards-manager")) boardsManager(a);
        else {
            System.err.println("usage: IdeHarness discover <hardware> <vendor> <arch> | upload <hardware> <vendor> <arch> <board> <key=value>... | recipe <hardware> <vendor> <arch> <key> | boards-manager <index URL> <vendor> <arch> <version> <key>...");
            System.exit(2);
        }
    }
}
