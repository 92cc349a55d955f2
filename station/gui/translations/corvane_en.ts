<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>EngineerLock</name>
    <message>
        <source>重新锁定设置</source>
        <translation>Lock the settings again</translation>
    </message>
    <message>
        <source>工程师解锁...</source>
        <translation>Engineer unlock...</translation>
    </message>
    <message>
        <source>工程师解锁</source>
        <translation>Engineer unlock</translation>
    </message>
    <message>
        <source>工程师密码：</source>
        <translation>Engineer password:</translation>
    </message>
    <message>
        <source>密码错误，设置仍然锁定。</source>
        <translation>Wrong password: the settings stay locked.</translation>
    </message>
</context>
<context>
    <name>BoardMessageList</name>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>端口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>消息</source>
        <translation>Message</translation>
    </message>
</context>
<context>
    <name>CTarvikDebugToolDlg</name>
    <message>
        <source>扫描条码</source>
        <translation>Scan a label</translation>
    </message>
    <message>
        <source>无法提供监控数据 (METRICS=%1): %2</source>
        <translation>Cannot serve the metrics (METRICS=%1): %2</translation>
    </message>
    <message>
        <source>存在已运行的窗口!</source>
        <translation>The station is already running!</translation>
    </message>
    <message>
        <source>镜像文件：</source>
        <translation>Image file:</translation>
    </message>
    <message>
        <source>选择</source>
        <translation>Choose</translation>
    </message>
    <message>
        <source>下载速率：</source>
        <translation>Download rate:</translation>
    </message>
    <message>
        <source>全擦下载：</source>
        <translation>Full erase:</translation>
    </message>
    <message>
        <source>开发者选项</source>
        <translation>Developer</translation>
    </message>
    <message>
        <source>工具</source>
        <translation>Tools</translation>
    </message>
    <message>
        <source>串行选项...</source>
        <translation>Serial options...</translation>
    </message>
    <message>
        <source>语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>未选择镜像文件：烧录 %1 中已有的镜像</source>
        <translation>No image file chosen: burning the images already in %1</translation>
    </message>
    <message>
        <source>烧录尚未结束，确定停止烧录并退出吗？</source>
        <translation>A burn is running. Stop it and quit?</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>二进制文件(*.bin)</source>
        <translation>Binary files (*.bin)</translation>
    </message>
    <message>
        <source>所有文件 (*.*)</source>
        <translation>All files (*.*)</translation>
    </message>
    <message>
        <source>ZemoraTarvikCorvane烧录工具</source>
        <translation>ZemoraTarvikCorvane Burn Tool</translation>
    </message>
    <message>
        <source>每小时：近一小时 %1 块，开始以来 %2 块（成功 %3，失败 %4）</source>
        <translation>Boards per hour: %1 over the last hour, %2 since the start (burned %3, failed %4)</translation>
    </message>
    <message>
        <source>缺少工厂测试固件：
%1</source>
        <translation>Factory test firmware missing:
%1</translation>
    </message>
    <message>
        <source>将工厂测试固件烧录到所有端口上的设备并开始工厂测试，确定吗？</source>
        <translation>Burn the factory test firmware into the boards on every port and start the factory test?</translation>
    </message>
    <message>
        <source>工位目录：%1</source>
        <translation>Station folder: %1</translation>
    </message>
    <message>
        <source>记录无法写入：%1</source>
        <translation>Records cannot be written: %1</translation>
    </message>
    <message>
        <source>今日产线报告</source>
        <translation>Today&apos;s line report</translation>
    </message>
</context>
<context>
    <name>CUartSetDialog</name>
    <message>
        <source>串行选项</source>
        <translation>Serial options</translation>
    </message>
    <message>
        <source>端口(&amp;O)：</source>
        <translation>P&amp;ort:</translation>
    </message>
    <message>
        <source>波特率(&amp;B)：</source>
        <translation>&amp;Baud rate:</translation>
    </message>
    <message>
        <source>数据位(&amp;D)：</source>
        <translation>&amp;Data bits:</translation>
    </message>
    <message>
        <source>奇偶校验(&amp;A)：</source>
        <translation>P&amp;arity:</translation>
    </message>
    <message>
        <source>停止位(&amp;S)：</source>
        <translation>&amp;Stop bits:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>串口参数无效：%1</source>
        <translation>Invalid serial settings: %1</translation>
    </message>
    <message>
        <source>串口参数无效：%1 %2, %3, %4, %5</source>
        <translation>Invalid serial settings: %1 %2, %3, %4, %5</translation>
    </message>
    <message>
        <source>无校验</source>
        <translation>None</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Odd</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Even</translation>
    </message>
    <message>
        <source>标记校验</source>
        <translation>Mark</translation>
    </message>
    <message>
        <source>空格校验</source>
        <translation>Space</translation>
    </message>
</context>
<context>
    <name>PortTableModel</name>
    <message>
        <source>序号</source>
        <translation>No.</translation>
    </message>
    <message>
        <source>COM号</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>设备状态</source>
        <translation>State</translation>
    </message>
    <message>
        <source>WIFI MAC</source>
        <translation>WIFI MAC</translation>
    </message>
    <message>
        <source>SN号</source>
        <translation>Serial No.</translation>
    </message>
    <message>
        <source>成功 %1 / 失败 %2</source>
        <translation>burned %1 / failed %2</translation>
    </message>
</context>
<context>
    <name>SocketMapDialog</name>
    <message>
        <source>串口插座映射...</source>
        <translation>Socket mapping...</translation>
    </message>
    <message>
        <source>串口插座映射</source>
        <translation>Socket mapping</translation>
    </message>
    <message>
        <source>站点文件夹：%1
设置文件：%2</source>
        <translation>Station folder: %1
Settings file: %2</translation>
    </message>
    <message>
        <source>串口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>插座 (by-path)</source>
        <translation>Socket (by-path)</translation>
    </message>
    <message>
        <source>当前设备</source>
        <translation>Current device</translation>
    </message>
    <message>
        <source>重新编号（忘记已学的插座）</source>
        <translation>Number afresh (forget the learned sockets)</translation>
    </message>
    <message>
        <source>全部学习</source>
        <translation>Learn all</translation>
    </message>
    <message>
        <source>逐个学习</source>
        <translation>Learn one by one</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>没有插座接着适配器。</source>
        <translation>No socket has an adapter plugged in.</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>请按插座顺序逐个插入适配器或板子：下一个是 COM%1。</source>
        <translation>Plug the adapters or boards one by one in socket order: next is COM%1.</translation>
    </message>
    <message>
        <source>COM%1 已学过：%2</source>
        <translation>COM%1 learned already: %2</translation>
    </message>
    <message>
        <source>%1 个插座同时出现，未学习：请拔下后逐个插入。</source>
        <translation>%1 sockets appeared at once and were not learned: unplug them and plug them one by one.</translation>
    </message>
    <message>
        <source>没有空闲的串口号：%1</source>
        <translation>No free COM number: %1</translation>
    </message>
    <message>
        <source>下一个是 COM%1。</source>
        <translation>Next is COM%1.</translation>
    </message>
    <message>
        <source>（空）</source>
        <translation>(empty)</translation>
    </message>
    <message>
        <source>  序列号 </source>
        <translation>  serial </translation>
    </message>
    <message>
        <source>无法写入 %1：插座映射未保存。</source>
        <translation>Cannot write %1: the socket mapping was NOT saved.</translation>
    </message>
    <message>
        <source>主窗口的串口来自：端口文件 %1 个，已学插座 %2 个，自动发现 %3 个。</source>
        <translation>The main window's ports come from: %1 in the ports file, %2 learned sockets, %3 discovered devices.</translation>
    </message>
    <message>
        <source>端口文件：%1</source>
        <translation>Ports file: %1</translation>
    </message>
    <message>
        <source>保存后，已学的插座以其串口号出现在主窗口；端口文件中的串口号优先于已学插座。</source>
        <translation>Once saved, the learned sockets appear in the main window under their COM numbers; a COM number in the ports file wins over a learned socket.</translation>
    </message>
</context>
<context>
    <name>StationRecords</name>
    <message>
        <source>记录无法写入：%1</source>
        <translation>Records cannot be written: %1</translation>
    </message>
    <message>
        <source>今日：成功 %1，失败 %2，良率 %3</source>
        <translation>Today: %1 burned, %2 failed, yield %3</translation>
    </message>
    <message>
        <source>今天还没有记录：%1</source>
        <translation>No records yet today: %1</translation>
    </message>
    <message>
        <source>无法生成今日报告</source>
        <translation>Today&apos;s report could not be made</translation>
    </message>
    <message>
        <source>无法打开浏览器：%1</source>
        <translation>The browser could not be opened: %1</translation>
    </message>
    <message>
        <source>无法运行 %1：%2</source>
        <translation>Cannot run %1: %2</translation>
    </message>
</context>
<context>
    <name>StationTexts</name>
    <message>
        <source>打开串口失败</source>
        <translation>Cannot open port</translation>
    </message>
    <message>
        <source>通信失败</source>
        <translation>No answer</translation>
    </message>
    <message>
        <source>下载完成</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>%1 擦写中...</source>
        <translation>%1 writing...</translation>
    </message>
    <message>
        <source>未发现设备</source>
        <translation>No device found</translation>
    </message>
    <message>
        <source>无空闲通道，未烧录</source>
        <translation>No free slot, not burnt</translation>
    </message>
    <message>
        <source>串口连接中断</source>
        <translation>Serial line lost</translation>
    </message>
    <message>
        <source>设备已移除</source>
        <translation>Device removed</translation>
    </message>
    <message>
        <source>非本插座设备，未通信</source>
        <translation>Not this socket&apos;s device, nothing sent</translation>
    </message>
    <message>
        <source>以下插座按内核设备名配置，换插后该名称可能属于其他设备，请用 corvane-ports 学习插座：%1</source>
        <translation>These sockets are named by the kernel&apos;s device names, which another device may take after a re-plug; learn the sockets with corvane-ports: %1</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Note</translation>
    </message>
    <message>
        <source>打开串口...</source>
        <translation>Opening port...</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>烧录</source>
        <translation>Burn</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>工厂测试</source>
        <translation>Factory test</translation>
    </message>
    <message>
        <source>烧录测试固件中</source>
        <translation>Burning test firmware</translation>
    </message>
    <message>
        <source>发送异常，COM%1终止了本次传输活动!</source>
        <translation>Transfer error: COM%1 ended the transfer!</translation>
    </message>
    <message>
        <source>COM%1重试30次，下载失败</source>
        <translation>COM%1: 30 retries, download failed</translation>
    </message>
    <message>
        <source>下载错误：%1 文件读取失败！</source>
        <translation>Download error: cannot read %1!</translation>
    </message>
    <message>
        <source>下载异常，接收端出现了额外的状态, 请尝试降低波特率下载</source>
        <translation>Download error: the receiver reported an unexpected state; try a lower rate</translation>
    </message>
    <message>
        <source>文件操作失败</source>
        <translation>File operation failed</translation>
    </message>
    <message>
        <source>读取 %1 文件失败</source>
        <translation>Cannot read %1</translation>
    </message>
    <message>
        <source>打开 %1 文件失败</source>
        <translation>Cannot open %1</translation>
    </message>
    <message>
        <source>%1 文件打开失败</source>
        <translation>Cannot open %1</translation>
    </message>
    <message>
        <source>文件%1不存在！</source>
        <translation>File %1 does not exist!</translation>
    </message>
    <message>
        <source>打开文件%1失败！</source>
        <translation>Cannot open file %1!</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>uart port %1 set rate %2 failed!</source>
        <translation>uart port %1 set rate %2 failed!</translation>
    </message>
    <message>
        <source>等待插入设备</source>
        <translation>Waiting for a board</translation>
    </message>
    <message>
        <source>请取下设备</source>
        <translation>Remove the board</translation>
    </message>
    <message>
        <source>连续烧录</source>
        <translation>Continuous</translation>
    </message>
    <message>
        <source>%1，请取下设备</source>
        <translation>%1, remove the board</translation>
    </message>
    <message>
        <source>第%1次尝试</source>
        <translation>Attempt %1</translation>
    </message>
    <message>
        <source>第%1次尝试 %2</source>
        <translation>Attempt %1 %2</translation>
    </message>
    <message>
        <source>通信超时</source>
        <translation>Communication timeout</translation>
    </message>
    <message>
        <source>下载结束未确认</source>
        <translation>End of burn not confirmed</translation>
    </message>
    <message>
        <source>本工位正被其他程序烧录：%1</source>
        <translation>Another program is burning on this station: %1</translation>
    </message>
    <message>
        <source>无法锁定本工位：%1</source>
        <translation>Cannot lock this station: %1</translation>
    </message>
    <message>
        <source>号池已空，未烧录：%1</source>
        <translation>Pool empty, not burnt: %1</translation>
    </message>
    <message>
        <source>条码重复</source>
        <translation>Duplicate label</translation>
    </message>
    <message>
        <source>无条码，未烧录</source>
        <translation>No label, not burnt</translation>
    </message>
    <message>
        <source>身份库错误，未烧录：%1</source>
        <translation>Identity ledger error, not burnt: %1</translation>
    </message>
    <message>
        <source>身份值无法写入，未烧录：%1</source>
        <translation>Identity value does not fit, not burnt: %1</translation>
    </message>
    <message>
        <source>身份库无法使用，未烧录：%1: %2</source>
        <translation>Identity ledger unusable, nothing burnt: %1: %2</translation>
    </message>
    <message>
        <source>未配置身份 [IDENTITY]，条码未绑定</source>
        <translation>No identity configured ([IDENTITY]), label not bound</translation>
    </message>
    <message>
        <source>%1 %2: left reserved by an earlier run, now void</source>
        <translation>%1 %2: left reserved by an earlier run, now void</translation>
    </message>
    <message>
        <source>请先选择条码所属的行: %1</source>
        <translation>Select the label&apos;s row first: %1</translation>
    </message>
    <message>
        <source>%2: %1</source>
        <translation>%2: %1</translation>
    </message>
    <message>
        <source>记录无法写入：%1</source>
        <translation>Records cannot be written: %1</translation>
    </message>
    <message>
        <source>设备烧录成功</source>
        <translation>Device burnt</translation>
    </message>
    <message>
        <source>开始执行分区</source>
        <translation>Partitioning</translation>
    </message>
    <message>
        <source>执行分区失败</source>
        <translation>Partitioning failed</translation>
    </message>
    <message>
        <source>执行分区成功</source>
        <translation>Partitioned</translation>
    </message>
    <message>
        <source>%1开始下载</source>
        <translation>%1: download started</translation>
    </message>
    <message>
        <source>%1下载失败</source>
        <translation>%1: download failed</translation>
    </message>
    <message>
        <source>%1下载成功</source>
        <translation>%1: downloaded</translation>
    </message>
    <message>
        <source>设备复位失败</source>
        <translation>Device reset failed</translation>
    </message>
    <message>
        <source>开始执行低格操作</source>
        <translation>Low-level format started</translation>
    </message>
    <message>
        <source>低格失败</source>
        <translation>Low-level format failed</translation>
    </message>
    <message>
        <source>低格成功</source>
        <translation>Low-level format done</translation>
    </message>
    <message>
        <source>开始执行%1写入操作</source>
        <translation>Writing %1</translation>
    </message>
    <message>
        <source>%1写入失败</source>
        <translation>%1: write failed</translation>
    </message>
    <message>
        <source>%1写入成功</source>
        <translation>%1 written</translation>
    </message>
    <message>
        <source>开始执行%1读取操作</source>
        <translation>Reading %1</translation>
    </message>
    <message>
        <source>%1读取失败</source>
        <translation>%1: read failed</translation>
    </message>
    <message>
        <source>%1读取成功</source>
        <translation>%1 read</translation>
    </message>
    <message>
        <source>传输失败</source>
        <translation>Transfer failed</translation>
    </message>
    <message>
        <source>切换波特率失败</source>
        <translation>Rate change failed</translation>
    </message>
</context>
</TS>
